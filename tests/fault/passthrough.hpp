// What the test file systems share: a backing directory passed through
// name for name, and the operations they take from it unchanged. Each file
// system is a program of its own, so these live in the header.
#pragma once

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace passthrough {

inline std::string backing_dir;

inline std::string real(const char* path) { return backing_dir + path; }
inline int fail() { return -errno; }

inline int getattr(const char* path, struct stat* st, fuse_file_info*) {
    return ::lstat(real(path).c_str(), st) == 0 ? 0 : fail();
}

inline int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    DIR* d = ::opendir(real(path).c_str());
    if (d == nullptr) return fail();
    while (dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(d);
    return 0;
}

inline int release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

// Opens a file of the backing directory for the kernel, without its cache,
// so that every read and write reaches the file system as the program
// made it.
inline int open_direct(const char* path, int flags, mode_t mode, fuse_file_info* fi) {
    int fd = ::open(real(path).c_str(), flags, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<std::uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

}  // namespace passthrough
