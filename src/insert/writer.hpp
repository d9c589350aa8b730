// Putting edited streams back: executing a plan that passed every check.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "insert/plan.hpp"

namespace quibrel::insert {

// What went wrong while writing: the file it is about, and the cause.
struct write_failure {
    std::string subject;
    std::string what;
    std::error_code cause;
    bool image_changed = false;    // the image (or OUTPUT) was written before the failure
    bool output_complete = false;  // OUTPUT is whole; only its position file failed
};

// The name of the temporary file of a run writing `output`: beside it,
// derived from its name, and short enough for any name the file system
// takes.
std::string temporary_name(const std::string& output);

// -o: copies the image to a temporary file beside OUTPUT, writes the slots,
// and renames it into place. On failure the temporary file is removed and
// the image was never written.
std::optional<write_failure> write_output(const plan& p);

// A dry run's part of the writing checks, writing nothing: in place, the
// image opens for writing; with -o, the run's temporary file can be made
// beside OUTPUT (it is removed again).
std::optional<write_failure> rehearse(const plan& p);

// --in-place: saves the slots' bytes to the undo file (flushed to the disk)
// before the image changes, writes the slots, flushes the image, then marks
// the undo file finished. After a failure the undo file restores the image.
std::optional<write_failure> write_in_place(const plan& p);

// --undo: restores the image from its undo file and checks the result; a
// finished run's slots must still hold what it wrote, unless forced. The
// report lines go to `report`, one per slot.
std::optional<write_failure> undo(const request& req, std::vector<std::string>& report);

}  // namespace quibrel::insert
