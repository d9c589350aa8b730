/*
 * Moves byte ranges between open files. copy_bytes first asks Linux's copy_file_range for chunks
 * of up to 64 MiB and hands whatever is left to a read-and-write loop over a 1 MiB buffer.
 * copy_keeping_holes finds a sparse source's data ranges and passes each one to copy_bytes, and
 * share_blocks asks for a block clone. Each loop checks interrupted() between chunks and tells the
 * one process-wide observer of every advance, holes included.
 */
#include "platform/copy.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/interrupt.hpp"
#include "platform/names.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace quibrel::platform {
namespace {

// The plain copy's buffer size, allocated once per call; interrupts are checked at least once per
// megabyte.
constexpr std::size_t chunk = std::size_t{1} << 20;
// The kernel copies this much at a time: large enough to cost nothing,
// small enough for a status line to move.
constexpr std::uint64_t kernel_chunk = std::uint64_t{64} << 20;
// When nonzero, the kernel copy and the clone skip their system call and fail with this errno.
int injected_kernel_copy_error = 0;
// The one observer for all copies in the process; null reports nowhere.
copy_observer* observer = nullptr;

void moved(std::uint64_t n) {
    if (observer != nullptr) observer->copied(n);
}

std::error_code error_of(int e) { return {e, std::generic_category()}; }

[[maybe_unused]] bool plain_copy_forced() {
    const char* how = std::getenv("QUIBREL_COPY");
    return how != nullptr && std::strcmp(how, "plain") == 0;
}

// Writes whatever count each read returned and advances both offsets by it, so a short read just
// makes the next round start later. Example: 2.5 MiB with full reads takes rounds of 1 MiB, 1 MiB
// and 0.5 MiB.
std::error_code plain_copy(file& from, std::uint64_t from_offset, file& to, std::uint64_t to_offset,
                           std::uint64_t length, bool& reading_failed) {
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
    while (length > 0) {
        if (interrupted()) return error_of(EINTR);
        std::size_t want = length < chunk ? static_cast<std::size_t>(length) : chunk;
        read_result got = from.read_at(from_offset, {buffer.get(), want});
        // Set each round before the checks, so on return it is true only when the read failed; a
        // write failure leaves it false.
        reading_failed = got.error || got.count == 0;
        if (got.error) return got.error;
        if (got.count == 0) return error_of(EIO);  // the source ended early
        if (std::error_code e = to.write_all_at(to_offset, {buffer.get(), got.count})) return e;
        moved(got.count);
        from_offset += got.count;
        to_offset += got.count;
        length -= got.count;
    }
    return {};
}

}  // namespace

std::error_code copy_bytes(file& from, std::uint64_t from_offset, file& to, std::uint64_t to_offset,
                           std::uint64_t length, bool* reading_failed) noexcept {
    bool reading = false;
    if (reading_failed == nullptr) reading_failed = &reading;
    *reading_failed = false;
#if defined(__linux__)
    // A destination that reports an injected fault takes the plain copy, whose writes go through
    // the file and so meet the fault; copy_file_range would pass it by.
    if (!plain_copy_forced() && !to.has_injected_fault()) {
        while (length > 0) {
            if (interrupted()) return error_of(EINTR);
            // copy_file_range advances these locals, not the files' positions; fresh ones are
            // built from the offsets each round.
            auto in = static_cast<off_t>(from_offset);
            auto out = static_cast<off_t>(to_offset);
            // At most 64 MiB per call, so interrupts are seen and progress told at least that
            // often.
            std::size_t want = static_cast<std::size_t>(std::min(length, kernel_chunk));
            ssize_t n = -1;
            if (injected_kernel_copy_error != 0)
                errno = injected_kernel_copy_error;
            else
                n = ::copy_file_range(from.descriptor(), &in, to.descriptor(), &out, want, 0);
            if (n > 0) {
                moved(static_cast<std::uint64_t>(n));
                from_offset += static_cast<std::uint64_t>(n);
                to_offset += static_cast<std::uint64_t>(n);
                length -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {  // the source ended early
                *reading_failed = true;
                return error_of(EIO);
            }
            // A signal other than this run's interrupt only cut the call short: the same range is
            // asked for again.
            if (errno == EINTR && !interrupted()) continue;
            // The run's interrupt, or a destination that is full, too large or over quota: the
            // plain copy would fail the same way.
            if (errno == EINTR || errno == ENOSPC || errno == EFBIG || errno == EDQUOT)
                return error_of(errno);
            // EXDEV, EINVAL, ENOSYS, EOPNOTSUPP and the like: the kernel can't
            // copy these files. Any other failure is tried once more by the
            // plain copy, which also tells which side failed.
            break;
        }
        // Otherwise the plain copy resumes at the offsets the kernel reached, so no byte is copied
        // twice.
        if (length == 0) return {};
    }
#endif
    return plain_copy(from, from_offset, to, to_offset, length, *reading_failed);
}

void observe_copies(copy_observer* o) noexcept { observer = o; }
void report_copied(std::uint64_t bytes) noexcept { moved(bytes); }

// On success the observer hears `length` bytes in all, data and holes alike; a failed SEEK_DATA or
// SEEK_HOLE counts as the source's failure.
std::error_code copy_keeping_holes(file& from, file& to, std::uint64_t length,
                                   bool* reading_failed) noexcept {
    bool reading = false;
    if (reading_failed == nullptr) reading_failed = &reading;
    *reading_failed = false;
#if defined(SEEK_DATA) && !defined(_WIN32)
    const int fd = from.descriptor();
    // Only a regular file can have holes; its data must be found from 0.
    if (from.is_regular() && ::lseek(fd, 0, SEEK_DATA) >= 0) {
        // Full length first, so ranges never written stay holes and `to` ends at `length` even
        // when the source ends in a hole.
        if (std::error_code e = to.resize_to(length)) return e;
        std::uint64_t at = 0;
        while (at < length) {
            if (interrupted()) return error_of(EINTR);
            off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
            // No data past `at`: the rest is hole.
            if (data < 0 && errno == ENXIO) data = static_cast<off_t>(length);  // holes to the end
            if (data < 0) {
                *reading_failed = true;
                return error_of(errno);
            }
            // Data found past `length` is clamped to it. Example: length 10 MiB, at 8 MiB, next
            // data at 12 MiB: 2 MiB are counted as hole and the loop ends.
            auto data_at = std::min(static_cast<std::uint64_t>(data), length);
            moved(data_at - at);  // a hole, left as one
            if (data_at >= length) break;
            // The end of this data region; the end of the file counts as a hole, so data running
            // to the end is bounded too.
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole < 0) {
                *reading_failed = true;
                return error_of(errno);
            }
            const auto hole_at = std::min(static_cast<std::uint64_t>(hole), length);
            if (std::error_code e =
                    copy_bytes(from, data_at, to, data_at, hole_at - data_at, reading_failed))
                return e;
            at = hole_at;
        }
        return {};
    }
#endif
#ifdef _WIN32
    // NTFS and ReFS keep holes too: OUTPUT is marked sparse, and only the
    // ranges the input has allocated are copied. Where the file system
    // can't (FAT, exFAT), every byte is copied.
    if (from.is_regular()) {
        HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(from.descriptor()));
        HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(to.descriptor()));
        DWORD got = 0;
        if (DeviceIoControl(out, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr)) {
            if (std::error_code e = to.resize_to(length)) return e;
            std::uint64_t at = 0;  // everything before it is copied or a hole
            // Up to 64 ranges per answer; when more follow, the next query starts from the new
            // `at`.
            FILE_ALLOCATED_RANGE_BUFFER ranges[64];
            for (;;) {
                if (interrupted()) return error_of(EINTR);
                FILE_ALLOCATED_RANGE_BUFFER query{};
                query.FileOffset.QuadPart = static_cast<LONGLONG>(at);
                query.Length.QuadPart = static_cast<LONGLONG>(length - at);
                const BOOL all =
                    DeviceIoControl(in, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                                    sizeof ranges, &got, nullptr);
                // Any other failure of the query copies the rest, from `at` on, as plain data.
                if (!all && GetLastError() != ERROR_MORE_DATA)
                    return copy_bytes(from, at, to, at, length - at, reading_failed);
                const std::size_t n = got / sizeof ranges[0];
                for (std::size_t k = 0; k < n; ++k) {
                    // Each range is clamped to [at, length). Example: at 4096, a range from 0 to
                    // 8192, length 6000: begin 4096, end 6000, and 1904 bytes are copied.
                    const auto begin = std::max<std::uint64_t>(
                        at, static_cast<std::uint64_t>(ranges[k].FileOffset.QuadPart));
                    const auto end = std::min<std::uint64_t>(
                        length, static_cast<std::uint64_t>(ranges[k].FileOffset.QuadPart +
                                                           ranges[k].Length.QuadPart));
                    if (begin >= end) continue;
                    moved(begin - at);  // a hole, left as one
                    if (std::error_code e =
                            copy_bytes(from, begin, to, begin, end - begin, reading_failed))
                        return e;
                    at = end;
                }
                if (n == 0 && !all)  // no range told, though more were said to follow
                    return copy_bytes(from, at, to, at, length - at, reading_failed);
                // A complete answer ends the walk; ERROR_MORE_DATA with some ranges asks again
                // from the new `at`.
                if (all || n == 0) break;
            }
            moved(length - at);  // holes to the end
            return {};
        }
    }
#endif
    return copy_bytes(from, 0, to, 0, length, reading_failed);
}

void inject_kernel_copy_error(int error_number) noexcept {
    injected_kernel_copy_error = error_number;
}

// Refusals that mean this pair of files can't share blocks become not_supported, so the caller can
// copy instead; any other errno is returned as it stands.
std::error_code share_blocks(file& from, std::uint64_t from_offset, file& to,
                             std::uint64_t to_offset, std::uint64_t length) noexcept {
    const std::error_code unsupported = std::make_error_code(std::errc::not_supported);
#if defined(__linux__) && defined(FICLONERANGE)
    if (plain_copy_forced() || to.has_injected_fault()) return unsupported;
    int result = -1;
    if (injected_kernel_copy_error != 0) {
        errno = injected_kernel_copy_error;
    } else {
        file_clone_range range{};
        range.src_fd = from.descriptor();
        range.src_offset = from_offset;
        range.src_length = length;
        range.dest_offset = to_offset;
        result = ::ioctl(to.descriptor(), FICLONERANGE, &range);
    }
    if (result == 0) return {};
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == ENOTTY || errno == EBADF || errno == EPERM || errno == ETXTBSY) {
        return unsupported;
    }
    return error_of(errno);
#else
    (void)from, (void)from_offset, (void)to, (void)to_offset, (void)length;
    return unsupported;
#endif
}

// Pieces of 64 KiB from one static zero block, each checked for an interrupt and reported; an
// interrupt keeps the pieces already written.
std::error_code write_zeros(file& to, std::uint64_t offset, std::uint64_t length) noexcept {
    static const std::byte zeros[64 * 1024] = {};
    while (length > 0) {
        if (interrupted()) return error_of(EINTR);
        std::size_t n = length < sizeof zeros ? static_cast<std::size_t>(length) : sizeof zeros;
        if (std::error_code e = to.write_all_at(offset, {zeros, n})) return e;
        moved(n);
        offset += n;
        length -= n;
    }
    return {};
}

std::error_code sync_directory_of(const std::string& name) noexcept {
#ifdef _WIN32
    (void)name;
    return {};
#else
    const std::string dir = directory_part(name);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return error_of(errno);
    int r = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    // Some file systems can't sync a directory; the rename stands all the same.
    return r == 0 || e == EINVAL ? std::error_code{} : error_of(e);
#endif
}

}  // namespace quibrel::platform
