#include "insert/writer.hpp"

#include <atomic>

#include "insert/undo_file.hpp"
#include "platform/copy.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace quibrel::insert {
namespace {

// A new file beside `output`, under a name no one else uses.
platform::file create_temporary(const std::string& output, std::string& name,
                                std::error_code& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = platform::directory_part(output) + "." + base_name(output) + ".quibrel-insert." +
               std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        platform::file f = platform::file::create_new(name, error);
        if (!error || error != std::errc::file_exists) return f;
    }
    return platform::file();
}

// Writes one stream into its slot of `target`, then zeros to the slot's end.
std::optional<write_failure> write_slot(const slot_write& w, platform::file& target,
                                        const std::string& target_name) {
    std::error_code error;
    platform::file f = platform::file::open_for_reading(w.file, error);
    if (error) return write_failure{w.file, "cannot open it", error};
    bool reading_failed = false;
    if (auto e = platform::copy_bytes(f, 0, target, w.start, w.size, &reading_failed)) {
        if (reading_failed) return write_failure{w.file, "cannot read it", e};
        return write_failure{target_name, "cannot write it", e};
    }
    if (auto e = platform::write_zeros(target, w.start + w.size, w.padded()))
        return write_failure{target_name, "cannot write it", e};
    return std::nullopt;
}

write_failure interrupted_failure(const std::string& subject) {
    return {subject, "interrupted", std::make_error_code(std::errc::interrupted)};
}

}  // namespace

std::optional<write_failure> write_output(const plan& p) {
    const request& req = p.req;
    std::error_code error;
    platform::file image = platform::file::open_for_reading(req.image, error);
    if (error) return write_failure{req.image, "cannot open it", error};

    std::string temporary;
    platform::file created = create_temporary(req.output, temporary, error);
    if (error) return write_failure{req.output, "cannot create a file beside it", error};
    platform::partial_output out(std::move(created), temporary);

    bool reading_failed = false;
    if (auto e = platform::copy_bytes(image, 0, out.handle(), 0, p.image_size, &reading_failed)) {
        if (platform::interrupted()) return interrupted_failure(req.output);
        if (reading_failed) return write_failure{req.image, "cannot read it", e};
        return write_failure{req.output, "cannot write it", e};
    }
    for (const auto& w : p.writes) {
        if (platform::interrupted()) return interrupted_failure(req.output);
        if (w.unchanged) continue;
        if (auto failure = write_slot(w, out.handle(), req.output)) {
            if (platform::interrupted()) return interrupted_failure(req.output);
            return failure;
        }
    }
    // No fsync before the rename: the image is only read, so a power cut can
    // cost no more than an OUTPUT that is made again from it, and the file
    // systems people use flush a file renamed over another before the rename
    // (ext4's auto_da_alloc, btrfs, XFS). A flush here would take the copy
    // from the speed of cp to the speed of the disk.
    if (platform::interrupted()) return interrupted_failure(req.output);
    if (auto e = out.commit()) return write_failure{req.output, "cannot write it", e};
    if (auto e = platform::rename_file(temporary, req.output)) {
        platform::remove_file(temporary);
        return write_failure{req.output, "cannot rename the finished copy to it", e};
    }
    return std::nullopt;
}

std::optional<write_failure> write_in_place(const plan& p) {
    const request& req = p.req;
    const std::string undo = undo_name(req.image);
    std::error_code error;
    platform::file image = platform::file::open_for_update(req.image, error);
    if (error) return write_failure{req.image, "cannot open it for writing", error};
    if (image.identity() != p.image_identity) {
        return write_failure{req.image, "changed while it was being checked",
                             std::make_error_code(std::errc::operation_canceled)};
    }

    undo_header header;
    header.image_size = p.image_size;
    for (const auto& w : p.writes) {
        if (!w.unchanged)
            header.slots.push_back({w.entry, w.start, w.end - w.start, 0, w.new_hash});
    }
    if (auto e = write_undo_file(undo, image, header)) {
        if (platform::interrupted()) return interrupted_failure(undo);
        return write_failure{undo, "cannot write it", e};
    }
    // From here on, every failure leaves an image that the undo file restores.
    for (const auto& w : p.writes) {
        if (w.unchanged) continue;
        if (platform::interrupted()) return interrupted_failure(req.image);
        if (auto failure = write_slot(w, image, req.image)) {
            if (platform::interrupted()) return interrupted_failure(req.image);
            return failure;
        }
    }
    if (auto e = image.sync()) return write_failure{req.image, "cannot write it", e};
    if (auto e = image.close()) return write_failure{req.image, "cannot write it", e};
    if (auto e = mark_undo_finished(undo)) return write_failure{undo, "cannot write it", e};
    return std::nullopt;
}

std::optional<write_failure> undo(const request& req, std::vector<std::string>& report) {
    const std::string name = undo_name(req.image);
    undo_header header;
    std::string what;
    if (auto e = read_undo_file(name, header, what))
        return write_failure{name, what.empty() ? "cannot read it" : what,
                             what.empty() ? e : std::error_code{}};

    std::error_code error;
    platform::file image = req.dry_run ? platform::file::open_for_reading(req.image, error)
                                       : platform::file::open_for_update(req.image, error);
    if (error) return write_failure{req.image, "cannot open it for writing", error};
    std::optional<std::uint64_t> size = image.size();
    if (!size || *size != header.image_size) {
        return write_failure{req.image,
                             "is " + (size ? std::to_string(*size) : std::string("of unknown")) +
                                 " bytes long, but the image that " + name + " belongs to was " +
                                 std::to_string(header.image_size),
                             {}};
    }
    // A finished run's slots hold what it wrote, unless the image was
    // changed since; an interrupted run's hold a partial write by design.
    if (header.finished && !req.force) {
        for (const auto& s : header.slots) {
            std::uint64_t now = 0;
            if (auto e = hash_range(image, s.start, s.length, now))
                return write_failure{req.image, "cannot read it", e};
            if (now != s.new_hash) {
                return write_failure{
                    req.image,
                    "was changed since the run that " + name + " undoes: the slot of " + s.name +
                        " (" + std::to_string(s.start) + "-" + std::to_string(s.start + s.length) +
                        ") no longer holds what that run wrote (--force restores it all the same)",
                    {}};
            }
        }
    }
    for (const auto& s : header.slots) {
        report.push_back(s.name + " " + std::to_string(s.start) + " " +
                         std::to_string(s.start + s.length) + ": " + std::to_string(s.length) +
                         (req.dry_run ? " bytes to restore" : " bytes restored"));
    }
    if (req.dry_run) return std::nullopt;
    if (auto e = restore_from_undo(name, header, image)) {
        if (platform::interrupted()) return interrupted_failure(req.image);
        return write_failure{req.image, "cannot restore it", e};
    }
    // Check the result before the undo file goes.
    for (const auto& s : header.slots) {
        std::uint64_t now = 0;
        if (auto e = hash_range(image, s.start, s.length, now))
            return write_failure{req.image, "cannot read it back", e};
        if (now != s.old_hash) {
            return write_failure{req.image,
                                 "does not hold the restored bytes of " + s.name +
                                     " when read back; " + name + " is kept",
                                 {}};
        }
    }
    if (auto e = image.close()) return write_failure{req.image, "cannot write it", e};
    if (auto e = platform::remove_file(name)) return write_failure{name, "cannot remove it", e};
    platform::sync_directory_of(name);
    return std::nullopt;
}

}  // namespace quibrel::insert
