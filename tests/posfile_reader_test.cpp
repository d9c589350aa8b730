// The position file's reader: what the writer writes on either platform,
// what people make of it by hand, and every way a line can be wrong.
#include <gtest/gtest.h>

#include "posfile/format.hpp"
#include "posfile/reader.hpp"
#include "support/tool_runner.hpp"

namespace quibrel {
namespace {

const std::string header =
    "# quibrel v0.5a position file\n# extracted from : dumps/image.bin\n"
    "# name        start position      end position      size\n";

TEST(PositionReader, ReadsWhatTheWriterWritesWithEitherLineEnd) {
    // A file written with either line end must read back the same, with no CR left on any name or
    // number.
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
        std::string text = format_position_header("dumps/image.bin", eol) +
                           format_position_entry("00000000.pss", 512, 800, eol) +
                           format_position_entry("00000001.pss", 5000000000u, 5000002048u, eol);
        position_listing l = parse_position_text(text);
        EXPECT_TRUE(l.problems.empty());
        EXPECT_EQ(l.extracted_from, "dumps/image.bin");
        EXPECT_EQ(l.entries.owned(),
                  (std::vector<position_entry>{{"00000000.pss", 512, 800, 4},
                                               {"00000001.pss", 5000000000u, 5000002048u, 5}}));
    }
}

// Blank lines, whitespace-only lines, later lines starting with # and a last line without its end
// are all accepted, and any run of spaces and tabs splits the fields.
TEST(PositionReader, AcceptsWhatPeopleDoByHand) {
    const std::string text = header +
                             "\n"
                             "  00000000.pss\t512   800 \t288  \n"
                             "\t\n"
                             "# 00000001.pss 832 964 132   (commented out)\n"
                             "00000002.pss 1000 1008 8";  // no line end
    position_listing l = parse_position_text(text);
    EXPECT_TRUE(l.problems.empty());
    EXPECT_EQ(l.entries.owned(), (std::vector<position_entry>{{"00000000.pss", 512, 800, 5},
                                                              {"00000002.pss", 1000, 1008, 8}}));
}

TEST(PositionReader, TheLastEntryOfANameWins) {
    // A failed create lists a name again for the next stream.
    const std::string text = header +
                             "00000000.pss 0 4 4\n"
                             "00000001.pss 100 200 100\n"
                             "00000000.pss 16 40 24\n";
    position_listing l = parse_position_text(text);
    EXPECT_TRUE(l.problems.empty());
    EXPECT_EQ(l.entries.owned(), (std::vector<position_entry>{{"00000001.pss", 100, 200, 5},
                                                              {"00000000.pss", 16, 40, 6}}));
}

// Each field error names the field and the text it held. A name fails if it could reach outside
// the current directory through either slash, a drive colon, or a lone . or ..
TEST(PositionReader, ReportsEveryMalformedLineWithItsNumber) {
    const struct {
        std::string line;
        std::string what;
    } cases[] = {
        {"a 1 2", "expected 4 fields (name start end size), found 3"},
        {"a 1 2 1 extra", "expected 4 fields (name start end size), found 5"},
        {"a x 2 1", "start \"x\" is not a decimal number"},
        {"a 1 -2 1", "end \"-2\" is not a decimal number"},
        {"a 1 2 0x1", "size \"0x1\" is not a decimal number"},
        {"a 18446744073709551616 1 1",
         "start \"18446744073709551616\" is larger than "
         "18446744073709551615"},
        {"a 8 4 4", "the end 4 lies before the start 8"},
        {"a 4 8 5", "the size 5 is not end - start (4)"},
        {"../a 4 8 4",
         "the name \"../a\" is a path; an entry names a file in the current directory"},
        {"/tmp/a 4 8 4",
         "the name \"/tmp/a\" is a path; an entry names a file in the current directory"},
        {"d\\a 4 8 4",
         "the name \"d\\a\" is a path; an entry names a file in the current directory"},
        {"c:a 4 8 4", "the name \"c:a\" is a path; an entry names a file in the current directory"},
        {".. 4 8 4", "the name \"..\" is a path; an entry names a file in the current directory"},
        {". 4 8 4", "the name \".\" is a path; an entry names a file in the current directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        position_listing l = parse_position_text(header + "\nok 0 4 4\n" + c.line + "\r\n");
        EXPECT_EQ(l.problems, (std::vector<position_problem>{{6, c.what}}));
        // A bad line adds a problem without discarding the good entry read before it.
        EXPECT_EQ(l.entries.size(), 1u);
    }
}

TEST(PositionReader, AFileWithoutItsHeaderIsNotAPositionFile) {
    const struct {
        std::string text;
        std::size_t line;
    } cases[] = {
        {"", 1},
        {"# one\n# two\n", 2},
        {"00000000.pss 0 4 4\n", 1},
        {"# one\n# two\n00000000.pss 0 4 4\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        position_listing l = parse_position_text(c.text);
        // Exactly one problem is expected, even when an entry line follows the comments.
        ASSERT_EQ(l.problems.size(), 1u);
        EXPECT_EQ(l.problems[0].line, c.line);
        EXPECT_EQ(l.problems[0].what, "the three header lines beginning with \"#\" are missing");
    }
}

// A byte-order mark is taken; a file that is not text is reported once, on
// the first line that shows it, and read no further.
TEST(PositionReader, AByteOrderMarkAndFilesThatAreNotText) {
    position_listing bom = parse_position_text("\xEF\xBB\xBF" + header + "\r\na 0 4 4\r\n");
    EXPECT_TRUE(bom.problems.empty());
    EXPECT_EQ(bom.entries.owned(), (std::vector<position_entry>{{"a", 0, 4, 5}}));
    // Bytes above 0x7F pass as text even when they do not form valid UTF-8, so a name may hold
    // them.
    EXPECT_TRUE(parse_position_text(header + "\na\xC3\xA9\xFF 0 4 4\n").problems.empty());
    const struct {
        std::string text;
        std::size_t line;
    } cases[] = {
        {std::string("\xFF\xFE#\0 \0", 6), 1},  // UTF-16
        {header + "\na 0 4 4\n\x1b[2J 0 4 4\n", 6},
        {header + "\n" + std::string(3, '\0') + std::string(100000, '\x01'), 5},
        {header + "\na\x7f 0 4 4\n", 5},
    };
    for (const auto& c : cases) {
        position_listing l = parse_position_text(c.text);
        EXPECT_EQ(
            l.problems,
            (std::vector<position_problem>{{c.line,
                                            "this is not a position file: it holds bytes that "
                                            "are not text"}}));
        // Once a file is found not to be text, it keeps no entries at all, not even the good one
        // read before the bad line.
        EXPECT_TRUE(l.entries.empty());
    }
}

// A file is read a block of 64 KiB at a time: lines, a byte-order mark,
// a byte that is not text and a last line without its end, wherever they
// meet a block's edge, read as the whole text does.
TEST(PositionReader, AFileReadsAsItsWholeTextWhereverTheBlocksEnd) {
    // The reader's block size, so that the cases below can place bytes at a block's edge.
    constexpr std::size_t block = 64 * 1024;
    // Entries n0, n1, ... until the text passes `size`.
    auto entries = [](std::size_t size, const char* eol) {
        std::string text = header;
        // Entry k spans 4k to 4k + 4, so every generated size agrees with its start and end.
        for (unsigned k = 0; text.size() < size; ++k) {
            std::string name(1, 'n');
            name.append(std::to_string(k));
            text += format_position_entry(name, 4 * k, 4 * k + 4, eol);
        }
        return text;
    };
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"lines across three blocks, LF", entries(3 * block, "\n")},
        {"lines across three blocks, CR LF", entries(3 * block, "\r\n")},
        {"a CR LF split by the block's edge",
         [] {
             std::string t = header;
             t += std::string(block - t.size() - 14, '#') + "\r\nx 0 4 4\r\ny 4 8 4\r\n";
             return t;
         }()},
        {"a byte-order mark and a line ending exactly at the edge",
         [] {
             std::string t = "\xEF\xBB\xBF";
             t.append(header).append("#").append(block - t.size() - 3, ' ');
             t.append("\nlast 0 4 4");
             return t;
         }()},
        {"a byte that is not text in the second block", entries(block + 100, "\n") + "\x01\n"},
        {"a byte that is not text on a line split by the edge",
         [] {
             std::string t = header;
             // The # run brings the text to block - 3 bytes. After its newline, a and b fill the
             // last two bytes of the first block, and 0x02 is the first byte of the second block.
             t += std::string(block - t.size() - 3, '#') + "\nab\x02 0 4 4\n";
             return t;
         }()},
        {"the last entry of a name counts, out of order",
         entries(2 * block, "\n") + "n5 100 104 4\nn1 200 204 4\n"},
        {"fewer than three bytes", "\n\n"},
        {"one byte", "#"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::quibrel::testing::temp_dir d;
        ::quibrel::testing::write_file(d / "x.pos", c.text);
        position_listing read;
        // The call is expected to return false for every case, including those with problems.
        // Those problems are compared through the listing instead.
        ASSERT_FALSE(read_position_file((d / "x.pos").string(), read));
        // Parsing the whole text in one piece is the reference that each block-wise read must
        // match.
        const position_listing whole = parse_position_text(c.text);
        EXPECT_EQ(read.extracted_from, whole.extracted_from);
        EXPECT_EQ(read.entries.owned(), whole.entries.owned());
        EXPECT_EQ(read.problems, whole.problems);
    }
    // The answer key for the whole text: the entries, one per name.
    const position_listing l = parse_position_text(cases[6].text);
    EXPECT_TRUE(l.problems.empty());
    EXPECT_EQ(l.entries[l.entries.size() - 1].name, "n1");
    EXPECT_EQ(l.entries[l.entries.size() - 1].start, 200u);
    EXPECT_EQ(l.entries[l.entries.size() - 2].name, "n5");
    // The byte 0x01 is on the last line, which ends with a newline, so its line number equals the
    // count of newlines in the text.
    EXPECT_EQ(
        parse_position_text(cases[4].text).problems.at(0).line,
        static_cast<std::size_t>(std::count(cases[4].text.begin(), cases[4].text.end(), '\n')));
}

}  // namespace
}  // namespace quibrel
