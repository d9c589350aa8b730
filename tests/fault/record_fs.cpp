// A FUSE file system for the power-cut tests. It passes one flat backing
// directory through and records, in order, every change a program makes to
// it and every flush it asks for, so that a test can rebuild each state a
// power cut could leave:
//
//     C name                 a file created
//     T size name            a file cut (or emptied by an open with O_TRUNC)
//     W length offset name   a write; the `length` bytes follow the line
//     F name                 fsync or fdatasync of a file
//     D                      fsync of the directory
//     R from to              a rename
//     U name                 a removal
//
// Writes go straight to the backing file (direct_io), so the log holds them
// in the order the program made them.
//
//     record_fs BACKING_DIR LOG MOUNTPOINT
#include <cstdio>
#include <cstring>
#include <vector>

#include "passthrough.hpp"

namespace {

using passthrough::fail;
using passthrough::real;

int log_fd = -1;

void record(const std::string& line, const char* data = nullptr, std::size_t length = 0) {
    std::string all = line + "\n";
    if (data != nullptr) all.append(data, length);
    const char* p = all.data();
    std::size_t left = all.size();
    while (left > 0) {
        ssize_t put = ::write(log_fd, p, left);
        if (put <= 0) return;
        p += put;
        left -= static_cast<std::size_t>(put);
    }
}

const char* name_of(const char* path) { return path[0] == '/' ? path + 1 : path; }

int fs_open(const char* path, fuse_file_info* fi) {
    if (int r = passthrough::open_direct(path, fi->flags, 0, fi)) return r;
    if (fi->flags & O_TRUNC) record(std::string("T 0 ") + name_of(path));
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const bool existed = ::access(real(path).c_str(), F_OK) == 0;
    if (int r = passthrough::open_direct(path, fi->flags | O_CREAT, mode, fi)) return r;
    if (!existed) record(std::string("C ") + name_of(path));
    if (existed && (fi->flags & O_TRUNC)) record(std::string("T 0 ") + name_of(path));
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    ssize_t got = ::pread(static_cast<int>(fi->fh), buf, size, off);
    return got < 0 ? fail() : static_cast<int>(got);
}

int fs_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    ssize_t put = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    if (put < 0) return fail();
    record("W " + std::to_string(put) + " " + std::to_string(off) + " " + name_of(path), buf,
           static_cast<std::size_t>(put));
    return static_cast<int>(put);
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    int r = fi != nullptr ? ::ftruncate(static_cast<int>(fi->fh), size)
                          : ::truncate(real(path).c_str(), size);
    if (r != 0) return fail();
    record("T " + std::to_string(size) + " " + name_of(path));
    return 0;
}

int fs_fsync(const char* path, int, fuse_file_info* fi) {
    if (::fsync(static_cast<int>(fi->fh)) != 0) return fail();
    record(std::string("F ") + name_of(path));
    return 0;
}

int fs_fsyncdir(const char*, int, fuse_file_info*) {
    record("D");
    return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0) return -EINVAL;
    if (::rename(real(from).c_str(), real(to).c_str()) != 0) return fail();
    record(std::string("R ") + name_of(from) + " " + name_of(to));
    return 0;
}

int fs_unlink(const char* path) {
    if (::unlink(real(path).c_str()) != 0) return fail();
    record(std::string("U ") + name_of(path));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: record_fs BACKING_DIR LOG MOUNTPOINT\n");
        return 2;
    }
    passthrough::backing_dir = argv[1];
    log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (log_fd < 0) {
        std::perror(argv[2]);
        return 1;
    }

    fuse_operations ops{};
    ops.getattr = passthrough::getattr;
    ops.readdir = passthrough::readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.fsync = fs_fsync;
    ops.fsyncdir = fs_fsyncdir;
    ops.rename = fs_rename;
    ops.unlink = fs_unlink;
    ops.release = passthrough::release;

    std::vector<char*> args{argv[0], argv[3], const_cast<char*>("-f"), const_cast<char*>("-s")};
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
