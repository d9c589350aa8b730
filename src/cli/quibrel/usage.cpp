/*
 * Prints the program's fixed texts to a given stream. Each text builds on the one before it: the
 * usage text opens with the banner, and the help text is the usage text followed by a blank line,
 * the option lines and the line naming the other programs.
 */
#include "cli/quibrel/usage.hpp"

#include "posfile/format.hpp"

namespace quibrel {
namespace {

// Each entry fits 79 characters plus its terminator, and there are exactly 11 of them. A longer
// line would not compile, and adding a line means raising the count.
constexpr char usage_lines[11][80] = {
    "quibrel attempts to scan a file for PSS files and extracts\n",
    "them all. Also makes a file containing the location of where\n",
    "the extracted files came from.\n\n",
    "Usage:\n",
    "   quibrel infile [startbyte] [endbyte]\n\n",
    "infile = filename we are going to rip stuff out of\n",
    "[startbyte] = the byte offset to start on [optional]\n",
    "[endbyte] = the end of the range [optional]\n",
    "If startbyte is not given it will assume the beginning\n",
    "of the file. If endbyte is not given it will assume the\n",
    "till the end of file.\n",
};

// The options, each recognised only before the input's name.
constexpr const char* option_lines[] = {
    "Options, before infile only:\n",
    "   --help      show this text\n",
    "   --version   show the version\n",
    "   --files     scan each file of the disc's ISO 9660 file system on its own:\n",
    "               no stream runs past the end of its file\n",
    "   --bytes     read a raw CD image (BIN) as plain bytes, not through its\n",
    "               sectors' user data\n",
    "A raw CD image (BIN) is read through its sectors' user data, and a .cue\n",
    "is followed to its data track's BIN.\n",
};

// Only show_help prints this, as a single string.
constexpr const char* siblings_line =
    "See also: quibrel-info (what each stream is, and its budget), quibrel-mux\n"
    "(swap a movie's picture, keep its sound), quibrel-hardsub (burn subtitles\n"
    "into a movie, re-encoding only what they touch) and quibrel-insert (put\n"
    "edited streams back).\n";

}  // namespace

void show_banner(std::FILE* out) {
    std::fprintf(out, "Quibrel v%s  - by drosk\n", version_text);
    std::fprintf(out, "============\n");
}

void show_usage(std::FILE* out) {
    show_banner(out);
    for (const char* line : usage_lines) std::fprintf(out, "%s", line);
}

// The empty line sets the options apart from the usage text above them.
void show_help(std::FILE* out) {
    show_usage(out);
    std::fprintf(out, "\n");
    for (const char* line : option_lines) std::fprintf(out, "%s", line);
    std::fprintf(out, "%s", siblings_line);
}

// There is no banner here, so the output is just one line with the name and version.
void show_version(std::FILE* out) { std::fprintf(out, "quibrel %s\n", version_text); }

}  // namespace quibrel
