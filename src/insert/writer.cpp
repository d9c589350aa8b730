#include "insert/writer.hpp"

#include <atomic>
#include <cstdio>

#include "image/cue.hpp"
#include "image/reader.hpp"
#include "insert/undo_file.hpp"
#include "platform/content_hash.hpp"
#include "platform/copy.hpp"
#include "platform/interrupt.hpp"
#include "platform/names.hpp"
#include "platform/partial_output.hpp"
#include "posfile/format.hpp"

namespace quibrel::insert {
namespace {

using platform::content_hash;

constexpr std::size_t longest_file_name = 255;  // bytes, or UTF-16 units on Windows

// A hash of a name, for shortening a long one without clashes.
std::uint64_t name_hash(const std::string& s) {
    content_hash h;
    h.add(std::as_bytes(std::span(s.data(), s.size())));
    return h.value();
}

}  // namespace

std::string temporary_name(const std::string& output) {
    static const std::string suffix = ".quibrel-insert.tmp";
    const std::string dir = platform::directory_part(output);
    std::string base = base_name(output);
    if (1 + base.size() + suffix.size() > longest_file_name) {
        // Cut at a character boundary, and tell cut names apart by a hash of
        // the whole name.
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx",
                      static_cast<unsigned long long>(name_hash(base)));
        std::size_t keep = 160;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
        base = base.substr(0, keep) + "~" + hash;
    }
    return dir + "." + base + suffix;
}

namespace {

write_failure interrupted_failure(const std::string& subject) {
    return {subject, "interrupted", std::make_error_code(std::errc::interrupted)};
}

bool is_busy(std::error_code e) { return e == std::errc::resource_unavailable_try_again; }

// The temporary file of a run writing `output`, under its one name, locked
// for the whole run. A temporary that another run holds locked refuses this
// run; one that nobody holds is a leftover of a crashed run, and is removed.
// After taking a lock, the name must still denote the locked file: a run
// that got the file just before another removed or renamed it tries again.
std::optional<write_failure> take_temporary(const std::string& output, const std::string& name,
                                            platform::file& taken) {
    std::error_code error;
    for (int attempt = 0; attempt < 16; ++attempt) {
        platform::file f = platform::file::create_new(name, error);
        const bool fresh = !error;
        if (error == std::errc::file_exists) {
            f = platform::file::open_stored(name, error);
            if (error == std::errc::no_such_file_or_directory) {
                // Gone meanwhile, or a link to nothing: the name is cleared. A
                // run that made it anew meanwhile finds its file replaced, and
                // tries again.
                platform::remove_file(name);
                continue;
            }
        }
        if (error) return write_failure{output, "cannot create a file beside it", error};
        if (std::error_code e = f.try_lock(platform::file::lock_kind::exclusive)) {
            if (is_busy(e))
                return write_failure{
                    output, "another quibrel-insert is writing it (" + name + " is in use)", {}};
            return write_failure{output, "cannot lock " + name, e};
        }
        if (platform::identity_of(name) != f.identity()) continue;  // replaced meanwhile
        if (fresh) {
            taken = std::move(f);
            return std::nullopt;
        }
        // A leftover: removed while locked, so that no other run takes it.
        if (std::error_code e = platform::remove_file(name)) {
            f.close();
            if (platform::remove_file(name))
                return write_failure{output, "cannot remove the leftover " + name, e};
        }
    }
    return write_failure{output, "cannot create a file beside it",
                         std::make_error_code(std::errc::device_or_resource_busy)};
}

// Writes one stream into its slot of `target`, through its sectors when
// it is a raw image, sealing each sector it touches.
std::optional<write_failure> write_slot_raw(const slot_write& w, platform::file& f,
                                            platform::file& target,
                                            const std::string& target_name) {
    image::view_writer out(target, w.start);
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
    for (std::uint64_t at = 0; at < w.size;) {
        if (platform::interrupted()) return interrupted_failure(target_name);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, w.size - at));
        if (auto e = f.read_exactly_at(at, {buffer.get(), n}))
            return write_failure{w.file, "cannot read it", e};
        if (auto e = out.write({buffer.get(), n}))
            return write_failure{target_name, "cannot write it", e};
        platform::report_copied(n);
        at += n;
    }
    const std::string added = added_bytes(w);
    if (auto e = out.write(std::as_bytes(std::span(added.data(), added.size()))))
        return write_failure{target_name, "cannot write it", e};
    if (auto e = out.write_zeros(w.padded()))
        return write_failure{target_name, "cannot write it", e};
    if (auto e = out.finish()) return write_failure{target_name, "cannot write it", e};
    return std::nullopt;
}

// Writes one stream into its slot of `target`, then zeros to the slot's end;
// on a raw image, through its sectors (read from `target`, which must be
// open for reading too).
std::optional<write_failure> write_slot(const slot_write& w, bool raw, platform::file& target,
                                        const std::string& target_name) {
    std::error_code error;
    platform::file f = platform::file::open_stored(w.file, error);
    if (error) return write_failure{w.file, "cannot open it", error};
    if (raw) return write_slot_raw(w, f, target, target_name);
    bool reading_failed = false;
    if (auto e = platform::copy_bytes(f, 0, target, w.start, w.size, &reading_failed)) {
        if (reading_failed) return write_failure{w.file, "cannot read it", e};
        return write_failure{target_name, "cannot write it", e};
    }
    const std::string added = added_bytes(w);
    if (auto e = target.write_all_at(w.start + w.size,
                                     std::as_bytes(std::span(added.data(), added.size()))))
        return write_failure{target_name, "cannot write it", e};
    if (auto e = platform::write_zeros(target, w.start + w.size + w.added, w.padded()))
        return write_failure{target_name, "cannot write it", e};
    return std::nullopt;
}

// A side file of OUTPUT (its position file, its cue) under a temporary
// name, written and flushed; a failure is put in `failure`.
platform::partial_output write_side_file(const std::string& text, const std::string& name,
                                         std::optional<write_failure>& failure) {
    const std::string temporary = temporary_name(name);
    std::error_code error;
    // A crashed run's is removed: this run holds OUTPUT's lock.
    platform::file created = platform::file::create_over_leftover(temporary, error);
    if (error) {
        failure = write_failure{name, "cannot create a file beside it", error};
        return {};
    }
    platform::partial_output out(std::move(created), temporary);
    if (auto e = out.handle().write_all(std::as_bytes(std::span(text.data(), text.size())))) {
        failure = write_failure{name, "cannot write it", e};
        out.abandon();
    } else if (auto e2 = out.handle().sync()) {
        failure = write_failure{name, "cannot write it", e2};
        out.abandon();
    }
    return out;
}

}  // namespace

std::optional<write_failure> write_output(const plan& p) {
    const request& req = p.req;
    std::error_code error;
    platform::file image = platform::file::open_stored(req.image, error);
    if (error) return write_failure{req.image, "cannot open it", error};

    // An OUTPUT that is a link is written through: the new image takes the
    // place of the link's target, built beside it.
    const std::string target = platform::final_name(req.output);
    const std::string temporary = temporary_name(target);
    platform::file created;
    if (auto failure = take_temporary(req.output, temporary, created)) return failure;
    platform::partial_output out(std::move(created), temporary);

    bool reading_failed = false;
    if (auto e = platform::copy_keeping_holes(image, out.handle(), p.file_size, &reading_failed)) {
        if (platform::interrupted()) return interrupted_failure(req.output);
        if (reading_failed) return write_failure{req.image, "cannot read it", e};
        return write_failure{req.output, "cannot write it", e};
    }
    // A raw image's sectors are read back from the copy, so that two slots
    // that share a sector both find their bytes in it.
    platform::file copy;
    if (p.raw) {
        copy = platform::file::open_for_update(temporary, error);
        if (error) return write_failure{req.output, "cannot write it", error};
    }
    for (const auto& w : p.writes) {
        if (platform::interrupted()) return interrupted_failure(req.output);
        if (w.unchanged) continue;
        platform::file& target = p.raw ? copy : out.handle();
        if (auto failure = write_slot(w, p.raw, target, req.output)) {
            if (platform::interrupted()) return interrupted_failure(req.output);
            return failure;
        }
    }
    if (p.raw) {
        if (auto e = copy.close()) return write_failure{req.output, "cannot write it", e};
    }
    if (platform::interrupted()) return interrupted_failure(req.output);

    // The position file of the new image, for the next round: built beside
    // it and flushed before OUTPUT takes its name, and renamed right after.
    // An older one goes first, so that no cut leaves the new image beside
    // the old image's position file.
    const std::string pos_name = output_position_name(req);
    std::optional<write_failure> pos_failure;
    std::string positions = format_position_header(p.req.output, platform::line_end);
    for (const auto& e : p.entries)
        positions += format_position_entry(e.name, e.start, e.end, platform::line_end);
    platform::partial_output pos_out = write_side_file(positions, pos_name, pos_failure);
    // A cue's image gets its cue, naming OUTPUT by its base name.
    std::optional<write_failure> cue_failure;
    platform::partial_output cue_out;
    if (req.cue) {
        cue_out = write_side_file(image::cue_naming(*req.cue, base_name(req.output)),
                                  output_cue_name(req), cue_failure);
        if (cue_failure) return cue_failure;
    }
    if (!pos_failure && platform::name_exists(pos_name)) {
        if (auto e = platform::remove_file(pos_name)) {
            pos_failure = write_failure{pos_name, "cannot replace it", e};
            pos_out.abandon();
        } else {
            platform::sync_directory_of(pos_name);
        }
    }
    // Flushed before the rename and the directory after it: once the run
    // says done, OUTPUT survives a power cut whole.
    bool renamed = false;
    if (auto e = out.commit_as(target, renamed)) {
        write_failure f{
            req.output,
            renamed ? "was written, but cannot be flushed to the disk" : "cannot write it", e};
        f.image_changed = renamed;
        return f;
    }
    if (req.cue) {
        if (auto e = cue_out.commit_as(output_cue_name(req), renamed)) {
            write_failure f{output_cue_name(req), "cannot write it", e};
            f.image_changed = true;
            f.output_complete = true;
            return f;
        }
    }
    if (!pos_failure) {
        if (auto e = pos_out.commit_as(pos_name, renamed))
            pos_failure = write_failure{pos_name, "cannot write it", e};
    }
    if (pos_failure) {
        pos_failure->image_changed = true;
        pos_failure->output_complete = true;
        return pos_failure;
    }
    return std::nullopt;
}

std::optional<write_failure> rehearse(const plan& p) {
    const request& req = p.req;
    std::error_code error;
    if (req.how == mode::in_place) {
        platform::file image = platform::file::open_for_update(req.image, error);
        if (error) return write_failure{req.image, "cannot open it for writing", error};
        return std::nullopt;
    }
    // The run's temporary, taken and removed: OUTPUT's folder takes files,
    // and no other run is writing OUTPUT.
    const std::string temporary = temporary_name(platform::final_name(req.output));
    platform::file created;
    if (auto failure = take_temporary(req.output, temporary, created)) return failure;
    platform::partial_output out(std::move(created), temporary);
    out.abandon();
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

    // A raw image's undo keeps the whole sectors that the slots touch, and
    // the file's size.
    undo_header header;
    header.image_size = p.file_size;
    for (const auto& w : p.writes) {
        if (w.unchanged) continue;
        if (p.raw) {
            const image::sector_range r = image::whole_sectors(w.start, w.end);
            header.slots.push_back(
                {w.entry, r.file_start, r.file_length, 0, w.new_hash, std::pair(w.start, w.end)});
        } else {
            header.slots.push_back(
                {w.entry, w.start, w.end - w.start, 0, w.new_hash, std::pair(w.start, w.end)});
        }
    }
    if (auto e = write_undo_file(undo, image, header)) {
        if (platform::interrupted()) return interrupted_failure(undo);
        return write_failure{undo, "cannot write it", e};
    }
    // From here on, every failure leaves an image that the undo file restores.
    auto changed = [](write_failure f) {
        f.image_changed = true;
        return f;
    };
    for (const auto& w : p.writes) {
        if (w.unchanged) continue;
        if (platform::interrupted()) return changed(interrupted_failure(req.image));
        if (auto failure = write_slot(w, p.raw, image, req.image)) {
            if (platform::interrupted()) return changed(interrupted_failure(req.image));
            return changed(*failure);
        }
    }
    if (auto e = image.sync()) return changed({req.image, "cannot write it", e});
    if (auto e = image.close()) return changed({req.image, "cannot write it", e});
    if (auto e = mark_undo_state(undo, undo_state::finished))
        return changed({undo, "cannot write it", e});
    return std::nullopt;
}

std::optional<write_failure> undo(const request& req, std::vector<std::string>& report) {
    const std::string name = undo_name(req.image);
    undo_header header;
    std::string what;
    if (auto e = read_undo_file(name, header, what)) {
        if (what.empty() && e == std::errc::no_such_file_or_directory)
            return write_failure{req.image, "nothing to undo: there is no " + name, {}};
        return write_failure{name, what.empty() ? "cannot read it" : what,
                             what.empty() ? e : std::error_code{}};
    }

    // A dry run opens the image as the real run does, and writes nothing.
    std::error_code error;
    platform::file image = platform::file::open_for_update(req.image, error);
    if (error) return write_failure{req.image, "cannot open it for writing", error};
    std::optional<std::uint64_t> size = image.size();
    if (!size || *size != header.image_size) {
        return write_failure{req.image,
                             "is " + (size ? std::to_string(*size) : std::string("of unknown")) +
                                 " bytes long, but the image that " + name + " belongs to was " +
                                 std::to_string(header.image_size),
                             {}};
    }
    // A raw image's undo holds whole sectors; what the run wrote is known
    // by their user data, and the slots are told in view offsets.
    const std::unique_ptr<image::raw_view> view =
        image::open_view(image, *size, {.map = false, .track = std::nullopt}, error);
    if (error) return write_failure{req.image, "cannot read it", error};
    auto in_view = [&view](std::uint64_t raw) {
        return view ? image::view_offset_of_file(raw) : raw;
    };
    // A finished run's slots hold what it wrote, unless the image was
    // changed since; an interrupted run's hold a partial write by design, and
    // so do those of an interrupted undo, which restoring again finishes.
    if (header.state == undo_state::finished && !req.force) {
        for (const auto& s : header.slots) {
            std::uint64_t now = 0;
            if (auto e = hash_range({image, view.get()}, in_view(s.start),
                                    in_view(s.start + s.length) - in_view(s.start), now))
                return write_failure{req.image, "cannot read it", e};
            if (now != s.new_hash) {
                return write_failure{
                    req.image,
                    "was changed since the run that " + name + " undoes: the slot of " + s.name +
                        " (" + std::to_string(in_view(s.start)) + "-" +
                        std::to_string(in_view(s.start + s.length)) +
                        ") no longer holds what that run wrote (--force restores it all the same)",
                    {}};
            }
        }
    }
    // The report gives each slot's own offsets, as the run's report did (a
    // file of the first format keeps only a raw image's whole sectors).
    for (const auto& s : header.slots) {
        const auto [start, end] =
            s.shown ? *s.shown : std::pair(in_view(s.start), in_view(s.start + s.length));
        report.push_back(s.name + " " + std::to_string(start) + " " + std::to_string(end) + ": " +
                         std::to_string(end - start) +
                         (req.dry_run ? " bytes to restore" : " bytes restored"));
    }
    if (req.dry_run) return std::nullopt;
    // On the disk before the first write: whatever a crash leaves from here
    // on, the next --undo restores again without asking.
    if (header.state != undo_state::undoing) {
        if (auto e = mark_undo_state(name, undo_state::undoing))
            return write_failure{name, "cannot write it", e};
    }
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
