// Writes a cooked image (2048-byte sectors) as a raw CD image of Mode 2
// Form 1 (or, with "mode1", Mode 1) sectors, each with its sync, address,
// subheader, EDC and ECC: the benchmark's BIN.
//
//     make_raw COOKED RAW [mode1]
#include <cstdio>
#include <string>

#include "support/raw_image.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_raw COOKED RAW [mode1]\n");
        return 2;
    }
    const auto mode = argc > 3 && std::string(argv[3]) == "mode1"
                          ? quibrel::testing::raw_mode::mode1
                          : quibrel::testing::raw_mode::form1;
    std::FILE* in = std::fopen(argv[1], "rb");
    std::FILE* out = std::fopen(argv[2], "wb");
    if (in == nullptr || out == nullptr) return 1;
    std::string user(2048, '\0');
    for (std::uint64_t lba = 0; std::fread(user.data(), 1, user.size(), in) == user.size(); ++lba) {
        const std::string s = quibrel::testing::raw_sector_of(user, lba, mode);
        if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
