/*
 * Checks the position file's text writers byte for byte: a three-line header naming the image,
 * then one line per stream with name, start, end and size, each ended by the line end the caller
 * passes.
 */
#include <gtest/gtest.h>

#include "posfile/writer.hpp"

namespace quibrel {
namespace {

TEST(PositionFile, HeaderAndEntriesAreExactBytes) {
    // Size is end minus start, so these entries get 800 - 512 = 288 and 964 - 832 = 132.
    std::string text = format_position_header("image.bin", "\n") +
                       format_position_entry("00000000.pss", 512, 800, "\n") +
                       format_position_entry("00000001.pss", 832, 964, "\n");
    EXPECT_EQ(text,
              "# quibrel v0.5a position file\n"
              "# extracted from : image.bin\n"
              "# name        start position      end position      size\n"
              "00000000.pss 512 800 288\n"
              "00000001.pss 832 964 132\n");
}

TEST(PositionFile, WindowsLineEndsAreCrLf) {
    EXPECT_EQ(format_position_header("a", "\r\n"),
              "# quibrel v0.5a position file\r\n# extracted from : a\r\n"
              "# name        start position      end position      size\r\n");
    EXPECT_EQ(format_position_entry("00000000.pss", 0, 8, "\r\n"), "00000000.pss 0 8 8\r\n");
}

// The size is expected as end minus start modulo 2^64, so 0 - 4294967292 prints as
// 18446744069414584324. Offsets past 32 bits print whole.
TEST(PositionFile, NumbersAreFullUnsignedDecimal) {
    const struct {
        std::uint64_t start, end;
        const char* want;
    } cases[] = {
        {0, 0, "n 0 0 0\n"},
        {4294967292u, 0, "n 4294967292 0 18446744069414584324\n"},
        {4294967295u, 4294967299u, "n 4294967295 4294967299 4\n"},
        {5000000000u, 5000002048u, "n 5000000000 5000002048 2048\n"},
        {0, 18446744073709551615u, "n 0 18446744073709551615 18446744073709551615\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_position_entry("n", c.start, c.end, "\n"), c.want);
}

TEST(PositionFile, NamesAreWrittenAsData) {
    // substr(30) skips the 30-byte first line. The `%s` and `%n` in the image name must appear
    // unchanged in the second line.
    EXPECT_EQ(format_position_header("100%s %n.bin", "\n").substr(30),
              "# extracted from : 100%s %n.bin\n"
              "# name        start position      end position      size\n");
}

}  // namespace
}  // namespace quibrel
