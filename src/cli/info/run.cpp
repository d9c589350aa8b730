/*
 * Runs quibrel-info. It parses the command line into a request (operands, --json, --pos), answers
 * --help, --version or a wrong line, and then lets survey print each stream's report on out.
 * Warnings and failures that survey collects are printed on err only after it returns, each as a
 * program-prefixed error line. The exit status is failed exactly when survey returns false.
 */
#include "cli/info/run.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/messages.hpp"
#include "info/survey.hpp"

namespace quibrel::info {
namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  quibrel-info [--json] [--pos FILE] image [name ...]\n"
    "  quibrel-info [--json] file.pss ...\n"
    "\n"
    "Shows what each stream of an image is: the slot the position file\n"
    "(image.pos) records, the stream's own size in it, the ISO 9660 file that\n"
    "holds it, its picture, duration and bitrate, and the budget: the mean\n"
    "bitrate at which a replacement of the same duration fills the slot,\n"
    "picture and sound together. Name entries to see their video_budget, the\n"
    "picture's own bitrate with the sound kept by quibrel-mux: give that to\n"
    "the encoder (ffmpeg -b:v), and -bufsize 8 times video_buffer.\n"
    "Given stream files instead, it shows the same of each. Nothing is written.\n"
    "\n"
    "  --json        one JSON array of objects, for scripts\n"
    "  --pos FILE    the position file (default: image.pos)\n"
    "  --help        show this text\n"
    "  --version     show the version\n";

using parsed = messages::parsed_line<request>;

// Operands keep their order, and at least one is required. "--pos FILE" takes the next argument
// even if it begins with '-'. "--pos=FILE" takes the rest of the argument. A repeated --pos
// replaces the earlier one.
parsed parse_arguments(std::span<const char* const> args) {
    parsed r;
    request req;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            req.operands.emplace_back(a);
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help") {
            r.help = true;
            return r;
        } else if (a == "--version") {
            r.version = true;
            return r;
        } else if (a == "--json") {
            req.json = true;
        } else if (a == "--pos") {
            // A "--pos" at the end of the line has no value. Testing i + 1 before ++i keeps the
            // read inside args.
            if (i + 1 == args.size()) {
                r.wrong = "--pos needs a value";
                return r;
            }
            req.pos = args[++i];
        } else if (a.substr(0, 6) == "--pos=") {
            req.pos = std::string(a.substr(6));
        } else {
            r.wrong = "unknown option " + std::string(a);
            return r;
        }
    }
    if (req.operands.empty()) {
        r.wrong = "name an image or stream files";
        return r;
    }
    r.req = std::move(req);
    return r;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    // Set before parsing, so that a usage error from answer_plainly already names quibrel-info.
    messages::set_program(messages::info_program);
    parsed p = parse_arguments(args);
    if (auto answered = messages::answer_plainly(p.help, p.version, !p.req, p.wrong, !args.empty(),
                                                 usage_text, out, err))
        return *answered;
    std::vector<failure> failures, warnings;
    const bool done = survey(*p.req, out, failures, warnings);
    // Warnings come before failures, and both come after everything survey wrote to out.
    for (const auto& w : warnings) messages::error(err, w.subject, w.what, w.cause);
    for (const auto& f : failures) messages::error(err, f.subject, f.what, f.cause);
    // The status follows survey's return alone, not whether any failure was collected.
    return done ? exit_status::ok : exit_status::failed;
}

}  // namespace quibrel::info
