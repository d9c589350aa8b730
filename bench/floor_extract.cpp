// Baseline for the benchmark only: the least any extractor of the tiny-stream
// image can do. It reads the image in 1 MiB blocks and, for every 2048-byte
// sector that opens with the pack start code (each stream of that image is
// one whole sector), does only open (create, truncate), write and close, and
// appends the stream's line to a buffered position file. No same-file check,
// no error handling beyond giving up: a floor, not a tool.
//
// With --promises it keeps the promises a real extractor keeps, at the least
// cost: it opens each output, checks it with one fstat (that it is not the
// input), writes it, closes it, and hands the position file's new line to
// the system after each stream: 5 calls a stream.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool promises = argc > 2 && std::strcmp(argv[2], "--promises") == 0;
    int in = ::open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    struct stat input {};
    if (::fstat(in, &input) != 0) return 1;
    std::string pos_name = std::string(argv[1]) + ".pos";
    std::FILE* pos = std::fopen(pos_name.c_str(), "w");
    if (pos == nullptr) return 1;
    std::fputs("# floor\n#\n#\n", pos);
    if (promises) std::fflush(pos);
    constexpr std::size_t block = 1 << 20, sector = 2048;
    static const unsigned char start_code[4] = {0x00, 0x00, 0x01, 0xBA};
    std::vector<unsigned char> buffer(block);
    std::uint64_t base = 0, index = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), block);
        if (got <= 0) break;
        for (std::size_t at = 0; at + sector <= static_cast<std::size_t>(got); at += sector) {
            if (std::memcmp(buffer.data() + at, start_code, 4) != 0) continue;
            char name[32];
            std::snprintf(name, sizeof name, "%08" PRIu64 ".pss", index++);
            if (promises) {
                int out = ::open(name, O_WRONLY | O_CREAT, 0666);
                struct stat st {};
                if (out < 0 || ::fstat(out, &st) != 0) return 1;
                if (st.st_dev == input.st_dev && st.st_ino == input.st_ino) return 1;
                if (::write(out, buffer.data() + at, sector) != sector) return 1;
                if (::close(out) != 0) return 1;
                char line[96];
                const int n = std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %zu\n",
                                            name, base + at, base + at + sector, sector);
                if (::write(::fileno(pos), line, static_cast<std::size_t>(n)) != n) return 1;
                continue;
            }
            int out = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (out < 0 || ::write(out, buffer.data() + at, sector) != sector) return 1;
            ::close(out);
            std::fprintf(pos, "%s %" PRIu64 " %" PRIu64 " %zu\n", name, base + at,
                         base + at + sector, sector);
        }
        base += static_cast<std::uint64_t>(got);
    }
    return std::fclose(pos) == 0 ? 0 : 1;
}
