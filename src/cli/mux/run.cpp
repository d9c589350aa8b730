/*
 * Runs one quibrel-mux: parses the command line into a request, hands it to mux::mux, prints that
 * call's warnings to `err` whether it succeeds or not, and on success prints the picture counts,
 * sizes, packs, mux rate and largest lateness to `out`. A failure is reported with its subject,
 * cause and any advice; an interrupted run ends with a failure status and no message.
 */
#include "cli/mux/run.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/messages.hpp"
#include "muxing/muxer.hpp"
#include "platform/interrupt.hpp"

namespace quibrel::mux {
namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  quibrel-mux [-n] [--force] [--mux-rate KBITS] ORIGINAL NEWVIDEO -o OUT\n"
    "\n"
    "Swaps the picture of ORIGINAL, a stream as quibrel extracted it, for the\n"
    "pictures of NEWVIDEO (an MPEG-1/2 video elementary stream, or a program\n"
    "stream whose first video stream is taken), and keeps every other packet\n"
    "of ORIGINAL (the sound) byte for byte, in ORIGINAL's frame: its pack size\n"
    "and kind, mux rate, system header and video buffer. OUT is ready for\n"
    "quibrel-insert.\n"
    "\n"
    "  -o, --output OUT     the new stream\n"
    "  -n, --dry-run        make every check; write nothing\n"
    "      --force          go on past another frame rate, picture size, MPEG\n"
    "                       version or picture count\n"
    "      --mux-rate KBITS the mux rate, in kbit/s (default: ORIGINAL's)\n"
    "      --help           show this text\n"
    "      --version        show the version\n";

using parsed = messages::parsed_line<request>;

// Exactly two operands and an -o are required. A second -o replaces the first, as does a second
// --mux-rate.
parsed parse_arguments(std::span<const char* const> args) {
    parsed r;
    request req;
    bool options_end = false;
    bool output = false;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        auto value = [&](std::string_view option) {
            return messages::option_value(args, i, option, r.wrong);
        };
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            operands.emplace_back(a);
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help") {
            r.help = true;
            return r;
        } else if (a == "--version") {
            r.version = true;
            return r;
        } else if (a.substr(0, 2) == "-o" || a == "--output" || a.substr(0, 9) == "--output=") {
            auto v = value(a.substr(0, 2) == "-o" ? "-o" : "--output");
            if (!v) return r;
            req.out = *v;
            output = true;
        } else if (a == "--mux-rate" || a.substr(0, 11) == "--mux-rate=") {
            auto v = value("--mux-rate");
            if (!v) return r;
            char* end = nullptr;
            const double kbits = std::strtod(v->c_str(), &end);
            // Empty text, trailing characters, zero, negative values and NaN (for which !(kbits >
            // 0) holds) are refused, as is anything above 1e7 kbit/s, which keeps kbits * 1000
            // well inside 64 bits.
            if (v->empty() || end == nullptr || *end != '\0' || !(kbits > 0) || kbits > 1e7) {
                r.wrong = "--mux-rate takes a number of kbit/s, not " + *v;
                return r;
            }
            // The rate is kept in bit/s, truncated: "224.5" gives 224500.
            req.mux_rate_bits = static_cast<std::uint64_t>(kbits * 1000);
        } else if (a == "-n" || a == "--dry-run") {
            req.dry_run = true;
        } else if (a == "--force") {
            req.force = true;
        } else {
            r.wrong = "unknown option " + std::string(a);
            return r;
        }
    }
    // The operand count is checked before -o, so a line missing both gets the operand message.
    if (operands.size() != 2) {
        r.wrong = "name ORIGINAL and NEWVIDEO";
        return r;
    }
    if (!output) {
        r.wrong = "name the new stream with -o OUT";
        return r;
    }
    req.original = operands[0];
    req.newvideo = operands[1];
    r.req = req;
    return r;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    // The program name is set before anything can be reported.
    messages::set_program(messages::mux_program);
    parsed p = parse_arguments(args);
    if (auto answered = messages::answer_plainly(p.help, p.version, !p.req, p.wrong, !args.empty(),
                                                 usage_text, out, err))
        return *answered;
    const request& req = *p.req;
    platform::install_interrupt_handlers();
    outcome result;
    problem failure;
    const bool done = mux::mux(req, result, failure);
    for (const mux::warning& w : result.warnings)
        std::fprintf(err, "quibrel-mux: %s\n", messages::printable(w.text).c_str());
    if (!done) {
        // After an interrupt no message is printed; main then ends the process by the signal.
        if (platform::interrupted()) return exit_status::failed;
        std::string what = failure.what;
        // Advice follows the failure's text after ". ", as in "WHAT. ADVICE".
        if (!failure.advice.empty()) what += ". " + failure.advice;
        messages::error(err, failure.subject, what, failure.cause);
        return exit_status::failed;
    }
    std::fprintf(out, "%s: %llu pictures; %s: %llu pictures\n",
                 messages::printable(req.original).c_str(),
                 static_cast<unsigned long long>(result.original_pictures),
                 messages::printable(req.newvideo).c_str(),
                 static_cast<unsigned long long>(result.new_pictures));
    std::fprintf(
        out, "%s: %llu bytes%s: %llu video packs, %llu kept packets at %.0f kbit/s\n",
        messages::printable(req.out).c_str(), static_cast<unsigned long long>(result.out_size),
        req.dry_run ? " to write" : " written", static_cast<unsigned long long>(result.video_packs),
        static_cast<unsigned long long>(result.kept_packets), result.mux_rate * 8 / 1000);
    // largest_lateness is in seconds: 0.0125 prints as "12.500 ms".
    std::fprintf(out, "largest lateness of a kept packet: %.3f ms\n",
                 result.largest_lateness * 1000);
    return exit_status::ok;
}

}  // namespace quibrel::mux
