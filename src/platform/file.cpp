/*
 * Wraps one descriptor (a C runtime descriptor on Windows, turned into a HANDLE where a Windows
 * call needs one) in a movable file that reads and writes at the current position or at offsets,
 * and sizes, locks and identifies it. Thin sys_* functions hide the two platforms' calls, and
 * retrying() repeats any call a stray signal cut short unless the run itself was interrupted.
 * open_for_writing records one fstat in opened_, which later queries and resizes read instead of
 * asking the system again. Every write passes through write_some, where a fault set by
 * inject_write_fault can fail or shorten writes on the files it names.
 */
#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/interrupt.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace quibrel::platform {
namespace {

// One fault for the process. Whether it applies is settled per file at open, but its kind and byte
// limit are read at each write.
write_fault injected;

// Must run right after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(int e) { return {e, std::generic_category()}; }

// No single read or write asks for more than 1 GiB, so the size fits the unsigned int the Windows
// calls take; callers loop for the rest.
constexpr std::uint64_t max_io = 1u << 30;
// Offsets above this would turn negative as the signed long long seek and resize offsets, so they
// fail with EINVAL before any call.
constexpr std::uint64_t largest_offset =
    static_cast<std::uint64_t>(std::numeric_limits<long long>::max());

#ifdef _WIN32
using stat_type = struct _stat64;
using io_size = unsigned int;
constexpr int read_flags = _O_RDONLY | _O_BINARY | _O_SEQUENTIAL;  // read front to back
constexpr int write_flags = _O_WRONLY | _O_CREAT | _O_BINARY;
constexpr int update_flags = _O_RDWR | _O_BINARY;
constexpr int new_flags = _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY;
constexpr int create_mode = _S_IREAD | _S_IWRITE;
int sys_open(const std::string& name, int flags) {
    return _wopen(native_name(name).c_str(), flags, create_mode);
}
long long sys_read(int fd, void* p, std::size_t n) { return _read(fd, p, static_cast<io_size>(n)); }
long long sys_write(int fd, const void* p, std::size_t n) {
    return _write(fd, p, static_cast<io_size>(n));
}
// Seeks, then reads: unlike POSIX pread, this moves the descriptor's position.
long long sys_pread(int fd, void* p, std::size_t n, std::uint64_t at) {
    if (_lseeki64(fd, static_cast<long long>(at), SEEK_SET) < 0) return -1;
    return sys_read(fd, p, n);
}
long long sys_pwrite(int fd, const void* p, std::size_t n, std::uint64_t at) {
    if (_lseeki64(fd, static_cast<long long>(at), SEEK_SET) < 0) return -1;
    return sys_write(fd, p, n);
}
int sys_close(int fd) { return _close(fd); }
long long sys_seek(int fd, long long off, int whence) { return _lseeki64(fd, off, whence); }
int sys_fstat(int fd, stat_type* st) { return _fstat64(fd, st); }
bool is_dir_mode(unsigned mode) { return (mode & _S_IFMT) == _S_IFDIR; }
bool is_regular_mode(unsigned mode) { return (mode & _S_IFMT) == _S_IFREG; }
// _chsize_s returns an error value rather than -1, so it is mapped to the -1 the other sys_* calls
// give.
int sys_truncate(int fd) { return _chsize_s(fd, 0) == 0 ? 0 : -1; }
int sys_sync(int fd) { return _commit(fd); }

// A device (NUL, a console) has no file index: it gets an identity of its
// own that equals no other, as two such handles can't be told apart.
std::optional<file_identity> identity_of_handle(HANDLE h) {
    // Counts from 1, so each device handle gets an identity no other has.
    static std::uint64_t next_device = 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    if (!GetFileInformationByHandle(h, &info)) {
        if (GetFileType(h) == FILE_TYPE_DISK) return std::nullopt;
        file_identity id;
        id.device_node = true;
        id.device = ~std::uint64_t{0};
        id.inode = ++next_device;
        return id;
    }
    file_identity id;
    id.device = info.dwVolumeSerialNumber;
    // The volume serial and the 64-bit file index together name one file.
    id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return id;
}
#else
using stat_type = struct stat;
constexpr int read_flags = O_RDONLY | O_CLOEXEC;
// Without O_NONBLOCK, opening a FIFO that has no reader would block forever.
constexpr int write_flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
constexpr int update_flags = O_RDWR | O_CLOEXEC;
constexpr int new_flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t create_mode = 0666;
int sys_open(const std::string& name, int flags) {
    return ::open(name.c_str(), flags, create_mode);
}
long long sys_read(int fd, void* p, std::size_t n) { return ::read(fd, p, n); }
long long sys_write(int fd, const void* p, std::size_t n) { return ::write(fd, p, n); }
long long sys_pread(int fd, void* p, std::size_t n, std::uint64_t at) {
    return ::pread(fd, p, n, static_cast<off_t>(at));
}
long long sys_pwrite(int fd, const void* p, std::size_t n, std::uint64_t at) {
    return ::pwrite(fd, p, n, static_cast<off_t>(at));
}
int sys_close(int fd) { return ::close(fd); }
long long sys_seek(int fd, long long off, int whence) { return ::lseek(fd, off, whence); }
int sys_fstat(int fd, stat_type* st) { return ::fstat(fd, st); }
bool is_dir_mode(mode_t mode) { return S_ISDIR(mode); }
bool is_regular_mode(mode_t mode) { return S_ISREG(mode); }
int sys_truncate(int fd) { return ::ftruncate(fd, 0); }
int sys_sync(int fd) { return ::fsync(fd); }

// A device node is known by the device it stands for (st_rdev), so two names of one device compare
// equal; any other file is known by its file system and inode.
file_identity identity_of_stat(const stat_type& st) {
    file_identity id;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        id.device_node = true;
        id.block = S_ISBLK(st.st_mode);
        id.device = static_cast<std::uint64_t>(st.st_rdev);
    } else {
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return id;
}
#endif

static_assert(sizeof(long long) == 8, "seek offsets must be 64-bit");

// Retries a call that an unrelated signal cut short; an interrupt of the run
// itself ends the retries.
template <class Call>
long long retrying(Call call) {
    // Only -1 with EINTR is repeated, and only while interrupted() is false; any other result
    // returns with errno as the call left it.
    for (;;) {
        long long r = call();
        if (r >= 0 || errno != EINTR || interrupted()) return r;
    }
}

}  // namespace

// The source is left with no descriptor and no record, so its destructor closes nothing; written_
// and the armed flag are copied.
file::file(file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      fault_armed_(other.fault_armed_),
      opened_(std::exchange(other.opened_, std::nullopt)) {}

file& file::operator=(file&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        written_ = other.written_;
        fault_armed_ = other.fault_armed_;
        opened_ = std::exchange(other.opened_, std::nullopt);
    }
    return *this;
}

file::~file() { close(); }

namespace {

int open_with(const std::string& name, int flags, std::error_code& error) {
    // -1 on failure, with `error` holding errno; `error` is cleared on success, so callers may
    // test either.
    int fd = static_cast<int>(retrying([&] { return sys_open(name, flags); }));
    error = fd < 0 ? last_error() : std::error_code{};
    return fd;
}

// A fault with an empty name arms every file opened for writing, update or creation; otherwise
// only the exact name, as given.
bool fault_applies(const std::string& name) {
    return injected.kind != write_fault::none && (injected.name.empty() || injected.name == name);
}

}  // namespace

file file::open_for_reading(const std::string& name, std::error_code& error) {
    return file(open_with(name, read_flags, error));
}

namespace {

// Gives the not_stored values their own messages, so an open_stored error says what was named
// instead of a file; any value other than fifo and socket reads as a character device.
class not_stored_category_type final : public std::error_category {
public:
    const char* name() const noexcept override { return "quibrel.not_stored"; }
    std::string message(int value) const override {
        const char* what = "a character device";
        if (value == static_cast<int>(not_stored::fifo)) what = "a FIFO (a named pipe)";
        if (value == static_cast<int>(not_stored::socket)) what = "a socket";
        return std::string("it is ") + what +
               ", not a file: name an image or a stream file, or a disc's block device";
    }
};

}  // namespace

const std::error_category& not_stored_category() noexcept {
    // One category object, made on first use; error codes compare categories by address, so a
    // second object would not match.
    static const not_stored_category_type category;
    return category;
}

// Keeps only what has bytes to seek in: a regular file, a directory or a block device is returned
// open, while a FIFO, a socket or a character device is closed again with a not_stored error.
file file::open_stored(const std::string& name, std::error_code& error) {
#ifdef _WIN32
    file f = open_for_reading(name, error);
    if (!f.is_open()) return f;
    // A pipe or a console has no bytes to seek in; a file, a directory and
    // a disc are FILE_TYPE_DISK.
    const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(f.fd_)));
    // A pipe is told as a FIFO, a console as a character device.
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
        error = type == FILE_TYPE_PIPE ? not_stored::fifo : not_stored::character_device;
        return file();
    }
    return f;
#else
    // O_NONBLOCK: opening a FIFO that has no writer returns at once.
    file f(open_with(name, read_flags | O_NONBLOCK, error));
    if (!f.is_open()) {
        // Opening a socket fails with ENXIO; when the name is neither a regular file nor a
        // directory, the failure is told as a socket.
        if (error == std::errc::no_such_device_or_address && kind_of(name) == file_kind::other)
            error = not_stored::socket;
        return f;
    }
    stat_type st{};
    if (sys_fstat(f.fd_, &st) != 0) {
        error = last_error();
        return file();
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
        error = S_ISFIFO(st.st_mode)   ? not_stored::fifo
                : S_ISSOCK(st.st_mode) ? not_stored::socket
                                       : not_stored::character_device;
        return file();
    }
    // Clears O_NONBLOCK, the only status flag asked for, so later reads wait as usual.
    if (::fcntl(f.fd_, F_SETFL, 0) < 0) {
        error = last_error();
        return file();
    }
    return f;
#endif
}

// Neither open truncates: an existing file keeps its bytes until make_empty or cut_to. With
// `created`, the exclusive try comes first, so *created is true only when this call made the file;
// an existing name is then opened plainly.
file file::open_for_writing(const std::string& name, std::error_code& error, bool* created) {
#ifdef _WIN32
    constexpr int exclusive = _O_EXCL;
#else
    constexpr int exclusive = O_EXCL;
#endif
    int fd = -1;
    if (created == nullptr) {
        fd = open_with(name, write_flags, error);
    } else {
        fd = open_with(name, write_flags | exclusive, error);
        *created = fd >= 0;
        if (fd < 0 && error == std::errc::file_exists) fd = open_with(name, write_flags, error);
    }
    file f(fd);
#ifndef _WIN32
    // One fstat tells what was opened; identity() and make_empty() use it.
    stat_type st{};
    if (f.is_open()) {
        if (sys_fstat(f.fd_, &st) != 0) {
            error = last_error();
            return file();
        }
        // Identity, regular-ness and size as at open; resize_to and make_empty update its size.
        f.opened_ = opened_as{identity_of_stat(st), is_regular_mode(st.st_mode),
                              static_cast<std::uint64_t>(st.st_size)};
    }
    // Writes to a FIFO or a device block again (a FIFO with a reader must not
    // fail with EAGAIN); on a regular file O_NONBLOCK changes nothing. No
    // status flag other than O_NONBLOCK was asked for, so one call clears it.
    if (f.is_open() && !f.opened_->regular && ::fcntl(f.fd_, F_SETFL, 0) < 0) {
        error = last_error();
        return file();
    }
#endif
    // Armed per file at open, from the fault set at that moment.
    f.fault_armed_ = f.is_open() && fault_applies(name);
    return f;
}

// No record here, so each query on this file asks fstat afresh.
file file::open_for_update(const std::string& name, std::error_code& error) {
    file f(open_with(name, update_flags, error));
    f.fault_armed_ = f.is_open() && fault_applies(name);
    return f;
}

file file::create_new(const std::string& name, std::error_code& error) {
    file f(open_with(name, new_flags, error));
    f.fault_armed_ = f.is_open() && fault_applies(name);
    return f;
}

// Only an existing name is removed and made again; any other first failure returns as is. A failed
// removal is not reported itself: the second create then fails.
file file::create_over_leftover(const std::string& name, std::error_code& error) {
    file f = create_new(name, error);
    if (error != std::errc::file_exists) return f;
    remove_file(name);
    return create_new(name, error);
}

bool file::is_directory() const noexcept {
    stat_type st{};
    return sys_fstat(fd_, &st) == 0 && is_dir_mode(st.st_mode);
}

bool file::is_regular() const noexcept {
    if (opened_) return opened_->regular;
    stat_type st{};
    return sys_fstat(fd_, &st) == 0 && is_regular_mode(st.st_mode);
}

std::optional<file_identity> file::identity() const noexcept {
    if (opened_) return opened_->identity;
#ifdef _WIN32
    return identity_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)));
#else
    stat_type st{};
    if (sys_fstat(fd_, &st) != 0) return std::nullopt;
    return identity_of_stat(st);
#endif
}

// stat follows symbolic links, so a link and its target share one identity. On Windows no access
// is asked for, and backup semantics let a directory be opened too.
std::optional<file_identity> identity_of(const std::string& name) noexcept {
#ifdef _WIN32
    HANDLE h = CreateFileW(native_name(name).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<file_identity> id = identity_of_handle(h);
    CloseHandle(h);
    return id;
#else
    stat_type st{};
    if (::stat(name.c_str(), &st) != 0) return std::nullopt;
    return identity_of_stat(st);
#endif
}

// Only shortens: a non-regular file or one no longer than `length` is left alone, without error.
// Example: size 100 and length 40 resize to 40; length 200 does nothing.
std::error_code file::cut_to(std::uint64_t length) noexcept {
    if (opened_ && (!opened_->regular || opened_->size <= length)) return {};
    if (!opened_) {
        stat_type st{};
        if (sys_fstat(fd_, &st) != 0) return last_error();
        if (!is_regular_mode(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= length)
            return {};
    }
    return resize_to(length);
}

std::error_code file::resize_to(std::uint64_t length) noexcept {
    if (length > largest_offset) return error_of(EINVAL);
#ifdef _WIN32
    if (_chsize_s(fd_, static_cast<long long>(length)) != 0) return last_error();
#else
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_error();
#endif
    // Keeps the record current, so a later cut_to or make_empty sees the new size.
    if (opened_) opened_->size = length;
    return {};
}

// Truncates only a regular file that is not yet empty, judged from the record when there is one
// and from fstat otherwise.
std::error_code file::make_empty() noexcept {
    if (opened_) {
        if (!opened_->regular || opened_->size == 0) return {};
        opened_->size = 0;
        return sys_truncate(fd_) == 0 ? std::error_code{} : last_error();
    }
    stat_type st{};
    if (sys_fstat(fd_, &st) != 0) return last_error();
    if (!is_regular_mode(st.st_mode) || st.st_size == 0) return {};
    return sys_truncate(fd_) == 0 ? std::error_code{} : last_error();
}

read_result file::read(std::span<std::byte> into) noexcept {
    // One call of at most 1 GiB: a short count is normal, and 0 means the end.
    std::size_t want = into.size() < max_io ? into.size() : static_cast<std::size_t>(max_io);
    long long got = retrying([&] { return sys_read(fd_, into.data(), want); });
    if (got < 0) return {0, last_error()};
    return {static_cast<std::size_t>(got), {}};
}

read_result file::read_at(std::uint64_t offset, std::span<std::byte> into) noexcept {
    if (offset > largest_offset) return {0, error_of(EINVAL)};
    std::size_t want = into.size() < max_io ? into.size() : static_cast<std::size_t>(max_io);
    long long got = retrying([&] { return sys_pread(fd_, into.data(), want, offset); });
    if (got < 0) return {0, last_error()};
    return {static_cast<std::size_t>(got), {}};
}

// Fills the parts in order from one read at `offset`; the count tells how far it reached, and
// parts past it are left as they were.
read_result file::read_parts_at(std::uint64_t offset,
                                std::span<const std::span<std::byte>> parts) noexcept {
    if (offset > largest_offset) return {0, error_of(EINVAL)};
#ifdef _WIN32
    // One read into one buffer, then shared out.
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    // nothrow: an allocation failure returns ENOMEM rather than throwing from a noexcept function.
    std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[total]);
    if (!buffer) return {0, error_of(ENOMEM)};
    read_result got = read_at(offset, {buffer.get(), total});
    std::size_t at = 0;
    for (const auto& part : parts) {
        if (at >= got.count) break;
        const std::size_t n = std::min(part.size(), got.count - at);
        std::memcpy(part.data(), buffer.get() + at, n);
        at += n;
    }
    return got;
#else
    constexpr std::size_t most = 1024;  // IOV_MAX on Linux
    struct iovec vectors[most];
    // Parts past the 1024th are not read in this call; the returned count shows where it stopped.
    const std::size_t n = std::min(parts.size(), most);
    for (std::size_t i = 0; i < n; ++i) vectors[i] = {parts[i].data(), parts[i].size()};
    long long got = retrying(
        [&] { return ::preadv(fd_, vectors, static_cast<int>(n), static_cast<off_t>(offset)); });
    if (got < 0) return {0, last_error()};
    return {static_cast<std::size_t>(got), {}};
#endif
}

// Loops until `into` is full; a read of 0 before then means the source ended early, reported as
// EIO. Bytes read before an error stay in `into`.
std::error_code file::read_exactly_at(std::uint64_t offset, std::span<std::byte> into) noexcept {
    std::size_t done = 0;
    while (done < into.size()) {
        read_result got = read_at(offset + done, into.subspan(done));
        if (got.error) return got.error;
        if (got.count == 0) return error_of(EIO);
        done += got.count;
    }
    return {};
}

// One write, through the injected fault when one is armed for this file.
std::error_code file::write_some(const std::byte* p, std::size_t n, std::size_t& put,
                                 const std::uint64_t* offset) noexcept {
    // `put` is 0 on any failure, so callers never advance past bytes that were not written.
    put = 0;
    if (fault_armed_) {
        // Once `after_bytes` have gone to this file, every further write fails with the fault's
        // error: ENOSPC, EPIPE, or EIO for any other kind.
        if (written_ >= injected.after_bytes) {
            switch (injected.kind) {
                case write_fault::no_space:
                    return error_of(ENOSPC);
                case write_fault::broken_pipe:
                    return error_of(EPIPE);
                default:
                    return error_of(EIO);
            }
        }
        // Before that, a write is cut to end exactly at the limit, and short_writes cuts it to at
        // most 3 bytes. Example: after_bytes 10, written_ 8, n 100: 2 bytes go, and the next call
        // fails.
        std::uint64_t room = injected.after_bytes - written_;
        if (n > room) n = static_cast<std::size_t>(room);
        if (injected.short_writes && n > 3) n = 3;
    }
    if (n > max_io) n = static_cast<std::size_t>(max_io);
    long long r = retrying(
        [&] { return offset != nullptr ? sys_pwrite(fd_, p, n, *offset) : sys_write(fd_, p, n); });
    if (r < 0) return last_error();
    put = static_cast<std::size_t>(r);
    // Counts every byte this file wrote, by position or at an offset alike; a move carries it
    // over.
    written_ += put;
    return {};
}

std::error_code file::write_all(std::span<const std::byte> bytes) noexcept {
    const std::byte* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write that an interrupt cut short after some bytes returns their
        // count, not EINTR: the rest is not waited for.
        if (left < bytes.size() && interrupted()) return error_of(EINTR);
        std::size_t put = 0;
        if (std::error_code e = write_some(p, left, put, nullptr)) return e;
        // A write that took nothing would loop forever, so it counts as EIO.
        if (put == 0) return error_of(EIO);
        p += put;
        left -= put;
    }
    return {};
}

std::error_code file::write_all_at(std::uint64_t offset,
                                   std::span<const std::byte> bytes) noexcept {
    const std::byte* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // As in write_all, an interrupt ends the loop only after some bytes went.
        if (left < bytes.size() && interrupted()) return error_of(EINTR);
        if (offset > largest_offset) return error_of(EINVAL);
        std::size_t put = 0;
        if (std::error_code e = write_some(p, left, put, &offset)) return e;
        if (put == 0) return error_of(EIO);
        p += put;
        left -= put;
        offset += put;
    }
    return {};
}

std::optional<std::uint64_t> file::tell() noexcept {
    long long at = sys_seek(fd_, 0, SEEK_CUR);
    if (at < 0) return std::nullopt;
    return static_cast<std::uint64_t>(at);
}

std::error_code file::seek(std::uint64_t offset) noexcept {
    if (offset > largest_offset) return error_of(EINVAL);
    return sys_seek(fd_, static_cast<long long>(offset), SEEK_SET) >= 0 ? std::error_code{}
                                                                        : last_error();
}

std::error_code file::seek_to_end() noexcept {
    return sys_seek(fd_, 0, SEEK_END) >= 0 ? std::error_code{} : last_error();
}

// A regular file's size comes from fstat; anything else, a block device say, is measured by
// seeking to its end and back. Example: at 4096 with the end at 700 MiB, it returns 700 MiB and
// the position is 4096 again.
std::optional<std::uint64_t> file::size() noexcept {
    stat_type st{};
    if (sys_fstat(fd_, &st) != 0) return std::nullopt;
    if (is_regular_mode(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::optional<std::uint64_t> here = tell();
    if (!here || seek_to_end()) return std::nullopt;
    std::optional<std::uint64_t> end = tell();
    seek(*here);
    return end;
}

void file::advise_sequential() noexcept {
#if defined(POSIX_FADV_SEQUENTIAL) && !defined(_WIN32)
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

std::error_code file::sync() noexcept {
    return sys_sync(fd_) == 0 ? std::error_code{} : last_error();
}

std::error_code file::close() noexcept {
    if (fd_ < 0) return {};
    // fd_ is -1 before the close call, so a later close or the destructor does nothing even when
    // this one failed.
    int fd = std::exchange(fd_, -1);
    return sys_close(fd) == 0 ? std::error_code{} : last_error();
}

std::error_code remove_file(const std::string& name) noexcept {
#ifdef _WIN32
    return _wremove(native_name(name).c_str()) == 0 ? std::error_code{} : last_error();
#else
    return std::remove(name.c_str()) == 0 ? std::error_code{} : last_error();
#endif
}

std::error_code rename_file(const std::string& from, const std::string& to) noexcept {
#ifdef _WIN32
    // Replaces an existing target, as POSIX rename does, and returns only once the move is on
    // disk; its error is a Windows code in the system category.
    if (MoveFileExW(native_name(from).c_str(), native_name(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return {static_cast<int>(GetLastError()), std::system_category()};
#else
    return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
#endif
}

bool name_exists(const std::string& name) noexcept {
#ifdef _WIN32
    return GetFileAttributesW(native_name(name).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat st {};
    // lstat: a symbolic link counts even when its target is gone.
    return ::lstat(name.c_str(), &st) == 0;
#endif
}

file_kind kind_of(const std::string& name) noexcept {
#ifdef _WIN32
    DWORD a = GetFileAttributesW(native_name(name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return file_kind::missing;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return file_kind::directory;
    if (a & FILE_ATTRIBUTE_DEVICE) return file_kind::other;
    return file_kind::regular;
#else
    struct stat st {};
    // stat follows links, so a link is whatever its target is, and a dangling link is missing.
    if (::stat(name.c_str(), &st) != 0) return file_kind::missing;
    if (S_ISREG(st.st_mode)) return file_kind::regular;
    if (S_ISDIR(st.st_mode)) return file_kind::directory;
    return file_kind::other;
#endif
}

// Follows a chain of symbolic links to the name at its end, at most 40 deep; a relative target is
// joined to the link's own directory part. Any failure returns the name reached so far.
std::string final_name(const std::string& name) {
#ifdef _WIN32
    return name;
#else
    std::string current = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        // A link's st_size is its target's length, and 256 serves when it reports 0. The spare
        // byte tells a target that grew: readlink filling the buffer stops the walk.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        target.resize(static_cast<std::size_t>(n));
        current = target.front() == '/' ? target : directory_part(current) + target;
    }
    return current;
#endif
}

// Never waits: a lock held elsewhere comes back as resource_unavailable_try_again on both systems,
// and any other failure keeps its own code.
std::error_code file::try_lock(lock_kind kind) noexcept {
#ifdef _WIN32
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    OVERLAPPED where{};
    where.Offset = 0xFFFFFFFEu;  // one byte near 2^63, past any file's end
    where.OffsetHigh = 0x7FFFFFFFu;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
    if (kind == lock_kind::exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    if (LockFileEx(h, flags, 0, 1, 0, &where)) return {};
    DWORD e = GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    return {static_cast<int>(e), std::system_category()};
#else
    int how = (kind == lock_kind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (retrying([&] { return static_cast<long long>(::flock(fd_, how)); }) == 0) return {};
    if (errno == EWOULDBLOCK)
        return std::make_error_code(std::errc::resource_unavailable_try_again);
    return last_error();
#endif
}

// Replaces the fault; files already open keep their armed flag but read the new kind and limit.
void inject_write_fault(const write_fault& fault) { injected = fault; }

}  // namespace quibrel::platform
