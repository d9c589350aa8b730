/*
 * Runs quibrel-hardsub. It parses the command line into a request, answers --help, --version or a
 * wrong line, and otherwise hands the request to hardsub::hardsub, then prints the outcome on out.
 * On a terminal, a callback set on the request redraws a count of encoded pictures on err; that
 * line is erased before the warnings. Interrupt handlers are installed only for real work. Once
 * OUT is in place, any interrupt is forgotten so the run still reports success. A failure after an
 * interrupt returns failed without a message.
 */
#include "cli/hardsub/run.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/messages.hpp"
#include "cli/common/progress.hpp"
#include "hardsub/hardsub.hpp"
#include "platform/interrupt.hpp"

namespace quibrel::hardsub {
namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  quibrel-hardsub [-n] [--whole] [--max-size BYTES] [--ffmpeg PATH]\n"
    "                  [--fonts-dir DIR] [--force-style STYLE] ORIGINAL SUBTITLES\n"
    "                  -o OUT\n"
    "\n"
    "Burns SUBTITLES (.ass, .ssa or .srt, in UTF-8) into the picture of\n"
    "ORIGINAL, a movie as quibrel extracted it, re-encoding only the GOPs that\n"
    "a subtitle touches: every other picture keeps its coded bytes and all the\n"
    "sound its packets, in ORIGINAL's frame. OUT fits --max-size in one run and\n"
    "is ready for quibrel-insert. ffmpeg (5.1 or later, with libass) renders,\n"
    "decodes, burns and encodes. A constant-rate movie (VCD-style) keeps its\n"
    "size and every kept picture its place; an interlaced one keeps its field\n"
    "order.\n"
    "\n"
    "  -o, --output OUT       the new movie\n"
    "  -n, --dry-run          find the touched pictures and plan the runs;\n"
    "                         encode and write nothing\n"
    "      --whole            re-encode every picture in one pass, for subtitles\n"
    "                         that touch most GOPs or a movie the GOP splice\n"
    "                         refuses\n"
    "      --max-size BYTES   the most OUT may hold (default: ORIGINAL's size;\n"
    "                         quibrel-info's room may be given)\n"
    "      --ffmpeg PATH      the ffmpeg program (default: ffmpeg on PATH; on Windows,\n"
    "                         .exe is added to a name without a dot)\n"
    "      --fonts-dir DIR    the subtitle renderer's fonts folder\n"
    "      --force-style STYLE  a style forced on every event, as libass takes\n"
    "                         it: FontName=DejaVu Sans,FontSize=24,Outline=2\n"
    "                         (an .srt otherwise burns in the renderer's small\n"
    "                         default)\n"
    "      --help             show this text\n"
    "      --version          show the version\n";

using parsed = messages::parsed_line<request>;

// The largest --max-size: 2^63 bytes, so that every size sum stays in range.
constexpr unsigned long long most_size = 1ull << 63;

// Options and operands may come in any order. After "--", every argument is an operand, and so are
// "-" and an empty argument. --help and --version return at once and ignore the rest. The first
// unknown option, missing value or bad number stops the parse with `wrong` set and no request. A
// request needs exactly two operands and an output.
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
        } else if (a == "--max-size" || a.substr(0, 11) == "--max-size=") {
            auto v = value("--max-size");
            if (!v) return r;
            char* end = nullptr;
            // errno is cleared first because strtoull sets it only on failure, so an ERANGE left
            // over from earlier would otherwise reject a valid number.
            errno = 0;
            // strtoull alone would accept a leading '-' and stop at the first non-digit. The
            // checks below therefore reject an empty value, a leading '-', trailing characters,
            // zero, overflow and anything above 2^63. "4700000000" passes; "12k", "-1" and "0" do
            // not.
            const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
            if (v->empty() || (*v)[0] == '-' || end == nullptr || *end != '\0' || n == 0 ||
                errno == ERANGE || n > most_size) {
                r.wrong = "--max-size takes a number of bytes from 1 to " +
                          std::to_string(most_size) + ", not " + *v;
                return r;
            }
            req.max_size = n;
        } else if (a == "--ffmpeg" || a.substr(0, 9) == "--ffmpeg=") {
            auto v = value("--ffmpeg");
            if (!v) return r;
            req.ffmpeg = *v;
        } else if (a == "--fonts-dir" || a.substr(0, 12) == "--fonts-dir=") {
            auto v = value("--fonts-dir");
            if (!v) return r;
            req.fonts_dir = *v;
        } else if (a == "--force-style" || a.substr(0, 14) == "--force-style=") {
            auto v = value("--force-style");
            if (!v) return r;
            req.force_style = *v;
        } else if (a == "--whole") {
            req.whole = true;
        } else if (a == "-n" || a == "--dry-run") {
            req.dry_run = true;
        } else {
            r.wrong = "unknown option " + std::string(a);
            return r;
        }
    }
    // The operand count is checked before the output, so when both are wrong the message asks for
    // ORIGINAL and SUBTITLES.
    if (operands.size() != 2) {
        r.wrong = "name ORIGINAL and SUBTITLES";
        return r;
    }
    if (!output) {
        r.wrong = "name the new movie with -o OUT";
        return r;
    }
    // Operands are taken in the order given: the first is the movie, the second the subtitles.
    req.original = operands[0];
    req.subtitles = operands[1];
    r.req = req;
    return r;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    // Set before parsing, so that a usage error from answer_plainly already names quibrel-hardsub.
    messages::set_program(messages::hardsub_program);
    parsed p = parse_arguments(args);
    // answer_plainly returns a status for --help, for --version, and for any parse that produced
    // no request. Only when it returns nothing does the run go on, and p.req is then set.
    if (auto answered = messages::answer_plainly(p.help, p.version, !p.req, p.wrong, !args.empty(),
                                                 usage_text, out, err))
        return *answered;
    request req = *p.req;
    // Installed after the plain answers, so that --help, --version and a wrong line never install
    // them.
    platform::install_interrupt_handlers();
    // Pictures encoded of those to encode, on a terminal only.
    const bool terminal = is_terminal(err);
    bool drawn = false;
    // The callback captures err and drawn by reference. Both outlive the hardsub call that uses
    // it. drawn records that something is on the screen to erase. Each call starts over at the
    // line's beginning with \r.
    if (terminal)
        req.progress = [&](std::uint64_t done, std::uint64_t total) {
            std::fprintf(err, "\rquibrel-hardsub: %llu of %llu pictures encoded ",
                         static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(total));
            std::fflush(err);
            drawn = true;
        };
    outcome result;
    problem failure;
    const bool done = hardsub::hardsub(req, result, failure);
    // Sixty spaces between two carriage returns overwrite the count line, and only if the callback
    // ever drew it, so that warnings and the report start at the line's beginning.
    if (drawn) std::fprintf(err, "\r%60s\r", "");
    for (const std::string& w : result.warnings)
        std::fprintf(err, "quibrel-hardsub: %s\n", messages::printable(w).c_str());
    // OUT in place: the run succeeded, whatever signal came after.
    if (done) platform::forget_interrupt();
    if (!done) {
        // An interrupted run prints no failure message. It only reports failed, and the caller
        // then ends the process by the signal.
        if (platform::interrupted()) return exit_status::failed;
        // Otherwise one error line gives the failure's subject, what and system cause, followed by
        // each of failure.lines, made printable and indented by two spaces.
        messages::error(err, failure.subject, failure.what, failure.cause);
        for (const std::string& line : failure.lines)
            std::fprintf(err, "  %s\n", messages::printable(line).c_str());
        return exit_status::failed;
    }
    // Pulldown is tested first, so a film with pulldown is never called interlaced. The possible
    // results are "constant-rate", "variable-rate", "constant-rate, film with pulldown",
    // "variable-rate, film with pulldown", "constant-rate, interlaced" and "interlaced".
    std::string kind = result.constant_rate ? "constant-rate" : "variable-rate";
    // Film with pulldown is coded as progressive frames, whatever the
    // sequence says.
    if (result.pulldown)
        kind += ", film with pulldown";
    else if (result.interlaced)
        kind = result.constant_rate ? "constant-rate, interlaced" : "interlaced";
    // every_gop_touched is tested before whole. Subtitles that touch every GOP give the touched
    // count and say every picture was burnt, as with --whole. --whole itself gives no touched
    // count. Any other run gives the touched count alone.
    if (result.every_gop_touched)
        std::fprintf(out,
                     "%s: %llu pictures in %llu GOPs (%s); %llu pictures touched by %s, in every "
                     "GOP: every one burnt, as --whole does\n",
                     messages::printable(req.original).c_str(),
                     static_cast<unsigned long long>(result.pictures),
                     static_cast<unsigned long long>(result.gops), kind.c_str(),
                     static_cast<unsigned long long>(result.touched_pictures),
                     messages::printable(req.subtitles).c_str());
    else if (result.whole)
        std::fprintf(out,
                     "%s: %llu pictures in %llu GOPs (%s); every one burnt with %s (--whole)\n",
                     messages::printable(req.original).c_str(),
                     static_cast<unsigned long long>(result.pictures),
                     static_cast<unsigned long long>(result.gops), kind.c_str(),
                     messages::printable(req.subtitles).c_str());
    else
        std::fprintf(out, "%s: %llu pictures in %llu GOPs (%s); %llu pictures touched by %s\n",
                     messages::printable(req.original).c_str(),
                     static_cast<unsigned long long>(result.pictures),
                     static_cast<unsigned long long>(result.gops), kind.c_str(),
                     static_cast<unsigned long long>(result.touched_pictures),
                     messages::printable(req.subtitles).c_str());
    std::fprintf(out, "GOPs kept: %llu; re-encoded: %llu (%llu pictures)\n",
                 static_cast<unsigned long long>(result.kept_gops),
                 static_cast<unsigned long long>(result.reencoded_gops),
                 static_cast<unsigned long long>(result.reencoded_pictures));
    // Each run names an inclusive GOP range: first_gop 4 with gops 3 prints "4-6". A dry run adds
    // the starting quantiser_scale only for a variable-rate movie without --whole. After encoding,
    // the line adds the bytes and encodes, then: buffer bits held back for a constant-rate movie;
    // a bitrate bound for --whole; for quantiser 0, that the last encode ran under a bitrate
    // bound; one scale when finest equals quantiser; otherwise the range from finest to quantiser.
    for (const auto& r : result.runs) {
        std::fprintf(out, "run of GOPs %zu-%zu: %llu pictures, %llu original bytes, share %llu",
                     r.first_gop, r.first_gop + r.gops - 1,
                     static_cast<unsigned long long>(r.pictures),
                     static_cast<unsigned long long>(r.original_bytes),
                     static_cast<unsigned long long>(r.share));
        if (req.dry_run && (result.constant_rate || result.whole))
            std::fprintf(out, "\n");
        else if (req.dry_run)
            std::fprintf(out, ", from quantiser_scale %u\n", r.quantiser);
        else if (result.constant_rate)
            std::fprintf(out,
                         "; %llu bytes in %d encode%s at the constant rate, %llu buffer bits "
                         "held back\n",
                         static_cast<unsigned long long>(r.bytes), r.encodes,
                         r.encodes == 1 ? "" : "s", static_cast<unsigned long long>(r.reserve));
        else if (result.whole)
            std::fprintf(out, "; %llu bytes in %d encode%s under a bitrate bound\n",
                         static_cast<unsigned long long>(r.bytes), r.encodes,
                         r.encodes == 1 ? "" : "s");
        else if (r.quantiser == 0)
            std::fprintf(out, "; %llu bytes in %d encodes, the last under a bitrate bound\n",
                         static_cast<unsigned long long>(r.bytes), r.encodes);
        else if (r.finest == r.quantiser)
            std::fprintf(out, "; %llu bytes in %d encode%s, quantiser_scale %u\n",
                         static_cast<unsigned long long>(r.bytes), r.encodes,
                         r.encodes == 1 ? "" : "s", r.quantiser);
        else
            std::fprintf(out, "; %llu bytes in %d encodes, GOPs at quantiser_scale %u to %u\n",
                         static_cast<unsigned long long>(r.bytes), r.encodes, r.finest,
                         r.quantiser);
    }
    // Mux retries are reported only when something was encoded.
    if (!req.dry_run) std::fprintf(out, "retries of the mux: %d\n", result.retries);
    // A dry run that would change the movie says nothing was written and gives only the bound. A
    // real run gives the bytes written. A dry run whose outcome is unchanged gives the size "to
    // write".
    if (req.dry_run && !result.unchanged)
        std::fprintf(out, "%s: nothing encoded or written (-n); at most %llu bytes\n",
                     messages::printable(req.out).c_str(),
                     static_cast<unsigned long long>(result.max_size));
    else
        std::fprintf(out, "%s: %llu bytes%s, of at most %llu\n",
                     messages::printable(req.out).c_str(),
                     static_cast<unsigned long long>(result.out_size),
                     req.dry_run ? " to write" : " written",
                     static_cast<unsigned long long>(result.max_size));
    return exit_status::ok;
}

}  // namespace quibrel::hardsub
