/*
 * Runs one quibrel-insert: parses the command line into a request, follows a cue sheet to its BIN,
 * locks the image, then either restores it from the undo file or builds a plan, reports its
 * problems and warnings, and writes a new image or the image itself. A copy_progress registers
 * itself as the copy observer for as long as it lives, so its status line follows the bytes that
 * copies move, and it is cleared before any message goes to `err`. The lock's descriptor lives in
 * run until it returns, so the lock covers every write.
 */
#include "cli/insert/run.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "cli/common/messages.hpp"
#include "cli/common/progress.hpp"
#include "image/cue.hpp"
#include "insert/plan.hpp"
#include "insert/writer.hpp"
#include "platform/copy.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"
#include "posfile/format.hpp"

namespace quibrel::insert {
namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  quibrel-insert -o OUTPUT [options] image [file.pss | ENTRY=FILE ...]\n"
    "  quibrel-insert --in-place [options] image [file.pss | ENTRY=FILE ...]\n"
    "  quibrel-insert --undo [--force] image\n"
    "\n"
    "Puts edited streams back into the image that quibrel scanned, each at the\n"
    "slot that the position file (image.pos) records for its name, and fills the\n"
    "rest of the slot with zeros. ENTRY=FILE puts FILE into the slot of ENTRY.\n"
    "A file that lacks only the program end code gets it. With no file named,\n"
    "every file of the position file that is in the current directory is put\n"
    "back. -o also writes OUTPUT.pos, for the next round.\n"
    "\n"
    "  -o, --output OUTPUT  write a new image OUTPUT; the image is only read\n"
    "      --in-place       write into the image; the bytes it replaces are saved\n"
    "                       to image.undo first\n"
    "      --undo           restore the image from image.undo\n"
    "      --pos FILE       the position file (default: image.pos)\n"
    "  -n, --dry-run        make every check and report; write nothing\n"
    "      --force          put back a file that does not look like a complete\n"
    "                       stream, or undo over a changed image\n"
    "      --help           show this text\n"
    "      --version        show the version\n";

using parsed = messages::parsed_line<request>;

// Fills a request from the arguments, or sets `wrong`, `help` or `version` and leaves the request
// empty. --help and --version return at once, so the arguments after them are never checked.
parsed parse_arguments(std::span<const char* const> args) {
    parsed r;
    request req;
    int modes = 0;
    bool options_end = false;
    std::optional<std::string> pos;
    std::vector<std::string> operands;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        auto value = [&](std::string_view option) {
            return messages::option_value(args, i, option, r.wrong);
        };
        // Every argument after "--", an empty one, a lone "-" and any word not starting with '-'
        // is an operand: the first is the image, the rest are files or ENTRY=FILE.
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
            // When option_value finds no value, the parse ends with no request.
            if (!v) return r;
            req.output = *v;
            req.how = mode::output;
            // Each mode option adds one to `modes`, repeats included, so "--in-place --in-place"
            // counts 2 and is refused below like "-o X --undo".
            ++modes;
        } else if (a == "--in-place") {
            req.how = mode::in_place;
            ++modes;
        } else if (a == "--undo") {
            req.how = mode::undo;
            ++modes;
        } else if (a == "--pos" || a.substr(0, 6) == "--pos=") {
            pos = value("--pos");
            if (!pos) return r;
        } else if (a == "-n" || a == "--dry-run") {
            req.dry_run = true;
        } else if (a == "--force") {
            req.force = true;
        } else {
            r.wrong = "unknown option " + std::string(a);
            return r;
        }
    }
    if (modes != 1) {
        r.wrong = "give exactly one of -o, --in-place and --undo";
        return r;
    }
    if (operands.empty()) {
        r.wrong = "name the image";
        return r;
    }
    // An undo reads only the image and its undo file, so extra files or a --pos are refused rather
    // than ignored.
    if (req.how == mode::undo && (operands.size() > 1 || pos)) {
        r.wrong = "--undo takes the image alone";
        return r;
    }
    req.image = operands[0];
    // An empty file list means every file of the position file found in the current directory.
    req.files.assign(operands.begin() + 1, operands.end());
    // With no --pos the name stays empty; run derives it only after a cue has been followed to its
    // BIN.
    if (pos) req.position_name = *pos;
    r.req = req;
    return r;
}

// An interrupt's cause goes without saying: "interrupted" says it.
void report_failure(std::FILE* err, const write_failure& f) {
    messages::error(err, f.subject, f.what,
                    f.cause == std::errc::interrupted ? std::error_code{} : f.cause);
}

// The lock that keeps two runs from working on one image at once, held on
// one descriptor of the image until the run ends: exclusive for a run that
// writes the image (and its rehearsal), shared for one that copies it. An
// image that can't be opened is left to the checks to report.
std::optional<write_failure> lock_image(const request& req, platform::file& lock) {
    std::error_code error;
    lock = platform::file::open_stored(req.image, error);
    // A FIFO, a socket or a character device is refused at once, whatever
    // the mode: none holds an image to write or undo.
    if (error.category() == platform::not_stored_category())
        return write_failure{req.image, "cannot open it", error};
    if (error) return std::nullopt;
    // A run with -o only reads the image, so any number of them can share it, while an in-place
    // run or an undo, dry runs included, locks out every other run.
    const auto kind = req.how == mode::output ? platform::file::lock_kind::shared
                                              : platform::file::lock_kind::exclusive;
    if (std::error_code e = lock.try_lock(kind)) {
        // A lock held elsewhere comes back as resource_unavailable_try_again and gets the message
        // without a cause; any other error is reported with its cause.
        if (e == std::errc::resource_unavailable_try_again)
            return write_failure{req.image,
                                 "another quibrel-insert is working on this image; nothing was "
                                 "written. Run again when it has finished",
                                 {}};
        return write_failure{req.image, "cannot lock it", e};
    }
    return std::nullopt;
}

// The status line of a long run follows the bytes that its copies move.
class copy_progress final : public platform::copy_observer {
public:
    copy_progress(std::FILE* err, bool enabled, std::uint64_t total)
        : line_(err, enabled && is_terminal(err), messages::insert_program, total) {
        platform::observe_copies(this);
    }
    ~copy_progress() {
        // Unregistering comes first, so no copy can call an object that is being destroyed.
        // Copying is deleted because the registration refers to this one object.
        platform::observe_copies(nullptr);
        line_.clear();
    }
    copy_progress(const copy_progress&) = delete;
    copy_progress& operator=(const copy_progress&) = delete;
    void copied(std::uint64_t bytes) noexcept override {
        // The chunks add up: two copies of 1 MiB each show 2 MiB done.
        done_ += bytes;
        line_.bytes_done(done_);
    }
    void clear() { line_.clear(); }
    // The writing begins: counted from 0 towards `total`.
    void writing(std::uint64_t total) {
        // Resetting makes the writing count from 0 instead of going on from the checks' reads.
        done_ = 0;
        line_.restart(total);
    }

private:
    progress_line line_;
    std::uint64_t done_ = 0;
};

exit_status undo_run(const request& req, std::FILE* out, std::FILE* err) {
    std::vector<std::string> report;
    std::optional<write_failure> failed;
    {
        // The inner block destroys the progress line, which erases it, before the failure or the
        // report is printed. A dry run shows no line.
        copy_progress progress(err, !req.dry_run, 0);
        failed = undo(req, report);
    }
    if (failed) {
        report_failure(err, *failed);
        return exit_status::failed;
    }
    for (const auto& line : report) std::fprintf(out, "%s\n", messages::printable(line).c_str());
    return exit_status::ok;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    parsed p = parse_arguments(args);
    if (auto answered = messages::answer_plainly(p.help, p.version, !p.req, p.wrong, !args.empty(),
                                                 usage_text, out, err))
        return *answered;
    // A cue sheet is replaced here by the BIN it names, so the lock, the default position file and
    // the undo file all belong to the BIN.
    request req = *p.req;
    // A cue sheet names the BIN, whose side files these are.
    if (image::is_cue_name(req.image)) {
        std::string what;
        std::error_code error;
        req.cue = image::read_cue(req.image, what, error);
        if (!req.cue) {
            messages::error(err, req.image, what.empty() ? "cannot read it" : what, error);
            return exit_status::failed;
        }
        req.cue_name = req.image;
        req.image = req.cue->file;
    }
    // The default is derived after the cue is followed: a cue naming "disc.bin" gives
    // "disc.bin.pos".
    if (req.position_name.empty()) req.position_name = req.image + ".pos";
    platform::install_interrupt_handlers();
    // `lock` is declared here so that it lives until run returns, keeping the image locked through
    // planning and writing.
    platform::file lock;
    if (std::optional<write_failure> busy = lock_image(req, lock)) {
        report_failure(err, *busy);
        return exit_status::failed;
    }
    // An undo returns before any plan is made.
    if (req.how == mode::undo) return undo_run(req, out, err);

    // The line counts the checks' reads first (they read every file and
    // slot), then the writing.
    copy_progress progress(err, true, 0);
    std::vector<problem> problems;
    const plan the_plan = make_plan(req, problems);
    // The line is erased before any problem or warning is printed, so the two never share a line.
    progress.clear();
    if (!problems.empty()) {
        for (const auto& pr : problems) messages::error(err, pr.subject, pr.what, pr.cause);
        return exit_status::failed;
    }
    for (const auto& w : the_plan.warnings) messages::error(err, w.subject, w.what, w.cause);
    // Only an in-place run whose every slot already holds its file has nothing to do; such a run
    // skips both the rehearsal and the writing but still prints each write's description.
    const bool nothing_to_do = req.how == mode::in_place && the_plan.all_unchanged();
    if (req.dry_run && !nothing_to_do) {
        if (std::optional<write_failure> failed = rehearse(the_plan)) {
            report_failure(err, *failed);
            return exit_status::failed;
        }
    }
    if (!req.dry_run && !nothing_to_do) {
        // -o copies the image and writes the slots; in place, each slot is
        // saved to the undo file and then written.
        std::uint64_t total = req.how == mode::output ? the_plan.image_size : 0;
        for (const auto& w : the_plan.writes)
            if (!w.unchanged) total += (req.how == mode::output ? 1 : 2) * (w.end - w.start);
        progress.writing(total);
        std::optional<write_failure> failed =
            req.how == mode::output ? write_output(the_plan) : write_in_place(the_plan);
        progress.clear();
        if (failed) {
            report_failure(err, *failed);
            // The tests run in this order: a complete OUTPUT that lacks only its position file
            // comes first, then a changed image, then a run that changed nothing.
            if (failed->output_complete) {
                messages::error(err, req.output,
                                "is complete; only its position file could not be written");
            } else if (failed->image_changed && req.how == mode::output) {
                // OUTPUT is whole; only its flush failed. Nothing more to say.
            } else if (failed->image_changed) {
                messages::error(err, req.image,
                                "\"quibrel-insert --undo " + req.image + "\" restores it");
            } else {
                messages::error(err, req.how == mode::output ? req.output : req.image,
                                "nothing was written");
            }
            return exit_status::failed;
        }
    }
    // Every write is described, unchanged ones included; describe gets `dry_run` so the report can
    // tell a rehearsal from a real write.
    for (const auto& w : the_plan.writes)
        std::fprintf(out, "%s\n", messages::printable(describe(w, req.dry_run)).c_str());
    return exit_status::ok;
}

}  // namespace quibrel::insert
