#include "info/survey.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "image/cue.hpp"
#include "image/reader.hpp"
#include "info/report.hpp"
#include "iso9660/tree.hpp"
#include "iso9660/volume.hpp"
#include "mpeg/budget.hpp"
#include "mpeg/describe.hpp"
#include "mpeg/slots.hpp"
#include "platform/file.hpp"
#include "platform/printable.hpp"
#include "posfile/reader.hpp"
#include "posfile/undo_state.hpp"

namespace quibrel::info {
namespace {

using mpeg::stream_row;

struct opened {
    platform::file file;
    std::uint64_t size = 0;
};

std::optional<opened> open_sized(const std::string& name, std::vector<failure>& failures) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) {
        failures.push_back({name, "cannot open it", error});
        return std::nullopt;
    }
    std::optional<std::uint64_t> size;
    if (!f.is_directory()) size = f.size();
    if (!size) {
        failures.push_back({name, "cannot read it as a file of known size"});
        return std::nullopt;
    }
    return opened{std::move(f), *size};
}

bool begins_with_pack(platform::file& f, std::uint64_t size) {
    std::error_code unread;
    return mpeg::holds_pack_start_at(f, 0, size, unread);
}

// ---- the two modes ----
//
// Each gives its rows, in order, to `take`; a failure ends the rows.
using row_taker = std::function<void(const stream_row&)>;

// Stream files: each whole file is one stream and its slot.
struct stream_files {
    explicit stream_files(const request& r) : req(r) {}
    const request& req;
    static constexpr bool has_slots = false;

    // Every check before the first row.
    bool check(std::vector<failure>& failures) {
        for (const std::string& name : req.operands) {
            std::optional<opened> f = open_sized(name, failures);
            if (f && !begins_with_pack(f->file, f->size))
                failures.push_back({name,
                                    "does not begin with the pack start code 00 00 01 BA: it "
                                    "is not a stream file"});
        }
        return failures.empty();
    }

    std::size_t count() const { return req.operands.size(); }
    std::string shown_image() const { return {}; }
    std::string sectors_line() const { return {}; }

    bool rows(const row_taker& take, std::vector<failure>& failures) {
        for (const std::string& name : req.operands) {
            std::optional<opened> f = open_sized(name, failures);
            if (!f) return false;
            stream_row row;
            row.name = name;
            row.end = f->size;
            if (std::error_code e = mpeg::describe_slot(f->file, row)) {
                failures.push_back({name, "cannot read it", e});
                return false;
            }
            row.budget.reset();  // a stream file has no slot to fill
            take(row);
        }
        return true;
    }
};

// The streams of an image, where its position file says they are.
// A raw CD image is read through its view: every offset is one of the view.
struct image_streams {
    image_streams(const request& r, std::vector<failure>& w, std::string name,
                  std::optional<image::track_bounds> t)
        : req(r), warnings(w), image_name(std::move(name)), track(t) {}
    const request& req;
    std::vector<failure>& warnings;
    static constexpr bool has_slots = true;
    std::string image_name;
    std::optional<image::track_bounds> track;
    std::string position_name = req.pos ? *req.pos : image_name + ".pos";
    std::optional<opened> image;
    std::unique_ptr<image::raw_view> view;
    std::uint64_t image_size = 0;  // of the view
    image::reader reader() { return {image->file, view.get()}; }
    position_listing listing;
    std::vector<std::uint32_t> named;    // the entries shown when names are given
    std::set<std::uint32_t> unreadable;  // entries whose slots touch a bad sector
    iso9660::file_tree tree;             // the disc's files, when it has a file system

    bool check(std::vector<failure>& failures) {
        image = open_sized(image_name, failures);
        if (!image) return false;
        std::error_code error;
        view = image::open_view(image->file, image->size, {.track = track}, error);
        image_size = view ? view->size() : image->size;
        if (!error) tree = iso9660::read_tree(reader(), image_size, error);
        if (error) {
            failures.push_back({image_name, "cannot read it", error});
            return false;
        }
        if (!tree.whole())
            warnings.push_back(
                {image_name, "warning: its ISO 9660 file system can't be read whole (" +
                                 tree.broken +
                                 "): the files shown, the crossings and the rooms "
                                 "leave out what could not be read"});
        if (std::error_code e = read_position_file(position_name, listing)) {
            std::uint8_t lead[4] = {};
            const bool video =
                image->size >= 4 &&
                !image->file.read_exactly_at(0, std::as_writable_bytes(std::span(lead))) &&
                lead[0] == 0 && lead[1] == 0 && lead[2] == 1 && lead[3] == 0xB3;
            if (e == std::errc::no_such_file_or_directory && video && !req.pos)
                failures.push_back({image_name,
                                    "is an MPEG video elementary stream (it begins with a sequence "
                                    "header), not a program stream or a disc image: quibrel-info "
                                    "shows program streams. quibrel-mux takes it as NEWVIDEO: "
                                    "quibrel-mux ORIGINAL " +
                                        image_name + " -o OUT"});
            else if (e == std::errc::no_such_file_or_directory)
                failures.push_back({position_name, "there is no position file: run \"quibrel " +
                                                       image_name +
                                                       "\" first, or name one with --pos"});
            else
                failures.push_back({position_name, "cannot read the position file", e});
            return false;
        }
        for (const auto& p : listing.problems)
            failures.push_back({position_name + ":" + std::to_string(p.line), p.what});
        std::vector<mpeg::slot_problem> misfits;
        if (std::error_code e = mpeg::check_slots(listing, reader(), image_size, position_name,
                                                  image_name, misfits)) {
            failures.push_back({image_name, "cannot read it", e});
            return false;
        }
        // A slot on a raw image's bad sector can't be described; the others
        // are shown.
        for (auto& m : misfits) {
            if (m.unreadable) {
                warnings.push_back({m.where, "warning: " + m.what + "; it is not shown"});
                unreadable.insert(m.entry);
            } else {
                failures.push_back({m.where, m.what});
            }
        }

        // With names: those entries, in the order given, once each.
        std::set<std::string> asked;
        for (std::size_t i = 1; i < req.operands.size(); ++i) {
            const std::string& name = req.operands[i];
            if (!asked.insert(name).second) continue;
            std::size_t k = 0;
            while (k < listing.entries.size() && listing.entries[k].name != name) ++k;
            if (k == listing.entries.size())
                failures.push_back({name, position_name + " has no entry " + name});
            else
                named.push_back(static_cast<std::uint32_t>(k));
        }
        return failures.empty();
    }

    std::size_t count() const {
        return req.operands.size() > 1 ? named.size() : listing.entries.size();
    }

    // The stream's video buffer, from its first packs; and, for the
    // entries named, the picture's own budget over the room, which reads
    // the slot whole.
    std::error_code picture_budget(stream_row& row) {
        std::error_code error;
        row.video_buffer = mpeg::video_buffer(reader(), row.start, row.end, error);
        if (error || req.operands.size() <= 1 || !row.duration) return error;
        row.video_budget_asked = true;
        const std::uint64_t room = row.room ? *row.room : row.size;
        if (auto b =
                mpeg::picture_budget(reader(), row.start, row.end, room, *row.duration, error)) {
            row.video_budget = b->kbits;
            row.video_budget_by = b->by;
        }
        return error;
    }

    // What the disc's files say of a described row: the files its slot runs
    // into past the one that holds its start, and its room.
    std::error_code place_on_disc(stream_row& row) {
        if (!tree.has_volume) return {};
        const iso9660::touched t = tree.touched_by(row.start, row.end);
        const iso9660::file_region* first = tree.region_at(row.start);
        for (const iso9660::file_region* r : t.regions)
            if (r != first) {
                const std::vector<std::string> paths = tree.paths(*r);
                row.crosses.insert(row.crosses.end(), paths.begin(), paths.end());
            }
        row.outside_files = t.outside;
        // The stream's last group is its end code, and no other lies before
        // it: only the file past it is read.
        std::error_code error;
        const std::uint64_t clean_to = row.start + (row.stream >= 4 ? row.stream - 4 : 0);
        if (auto end = iso9660::room_end(tree, reader(), row.start, row.end, clean_to, error);
            end && *end > row.end) {
            row.room = *end - row.start;
            row.room_file = tree.name(*first);
            if (row.duration)
                row.budget = std::floor(static_cast<double>(*row.room) * 8 / *row.duration) / 1000;
        }
        // A file that runs onto a raw image's bad sector gives no room; its
        // slot is still shown.
        if (error && view && view->broken()) error = {};
        return error;
    }
    std::string shown_image() const { return req.operands[0]; }
    // Above the table of a raw image: its sectors, and where its view ends.
    std::string sectors_line() const {
        if (!view) return {};
        std::string line = std::string("sectors: ") + image::layout_name(view->sectors()) +
                           " (raw CD sectors; offsets are those of their user data, as in the "
                           "disc's ISO)";
        // The bad sectors, a few by name: a dump's unreadable sectors.
        constexpr std::size_t named_most = 4;
        const std::vector<image::view_break> bad = view->unreadable(named_most + 1);
        for (std::size_t i = 0; i < bad.size() && i < named_most; ++i)
            line += (i == 0 ? "; it can't read " : ", ") + image::unreadable_text(bad[i]);
        if (bad.size() > named_most) line += ", and more after it";
        return line;
    }

    bool rows(const row_taker& take, std::vector<failure>& failures) {
        // The files that hold the starts are looked up a batch at a time.
        constexpr std::size_t batch = 4096;
        std::vector<std::uint64_t> starts;
        for (std::size_t first = 0; first < count(); first += batch) {
            const std::size_t last = std::min(count(), first + batch);
            auto index = [&](std::size_t i) {
                return req.operands.size() > 1 ? named[i] : static_cast<std::uint32_t>(i);
            };
            auto entry = [&](std::size_t i) { return listing.entries[index(i)]; };
            starts.clear();
            for (std::size_t i = first; i < last; ++i) starts.push_back(entry(i).start);
            std::error_code error;
            auto files = iso9660::find_files(reader(), image_size, starts, error);
            if (error) {
                failures.push_back({image_name, "cannot read it", error});
                return false;
            }
            for (std::size_t i = first; i < last; ++i) {
                if (unreadable.count(index(i))) continue;
                const position_entry_view e = entry(i);
                stream_row row;
                row.name = e.name;
                row.start = e.start;
                row.end = e.end;
                if (files && (*files)[i - first]) {
                    row.file = std::move((*files)[i - first]->path);
                    row.file_offset = (*files)[i - first]->offset;
                }
                row.sectors = image::layout_name(view ? view->sectors() : image::layout::plain);
                if (view) row.form2 = view->first_form2(row.start, row.end);
                if (std::error_code err = mpeg::describe_slot(reader(), row)) {
                    failures.push_back({image_name, "cannot read it", err});
                    return false;
                }
                if (std::error_code err = place_on_disc(row)) {
                    failures.push_back({image_name, "cannot read it", err});
                    return false;
                }
                if (std::error_code err = picture_budget(row)) {
                    failures.push_back({image_name, "cannot read it", err});
                    return false;
                }
                take(row);
            }
        }
        return true;
    }
};

// Shows the rows once every check has passed and every row is made: none is
// printed before the last is known. Up to `kept` rows are made once and
// kept; more are made twice, to measure and then to print, so that the
// memory stays the same at any count.
template <class Source>
bool show(Source& source, const request& req, std::FILE* out, std::vector<failure>& failures) {
    constexpr std::size_t kept = 4096;
    report shown(req.json, Source::has_slots);
    if (!source.check(failures)) return false;
    shown.sectors_line(source.sectors_line());
    if (source.count() <= kept) {
        std::vector<stream_row> rows;
        if (!source.rows([&](const stream_row& r) { rows.push_back(r); }, failures)) return false;
        for (const stream_row& r : rows) shown.measure(r);
        shown.begin(out);
        for (const stream_row& r : rows) shown.print(out, r);
    } else {
        if (!source.rows([&](const stream_row& r) { shown.measure(r); }, failures)) return false;
        shown.begin(out);
        if (!source.rows([&](const stream_row& r) { shown.print(out, r); }, failures)) return false;
    }
    shown.end(out, source.shown_image());
    return true;
}

}  // namespace

bool survey(const request& req, std::FILE* out, std::vector<failure>& failures,
            std::vector<failure>& warnings) {
    // A cue sheet names the BIN to read, and the data track in it; the
    // side files are the BIN's.
    std::string image_name = req.operands[0];
    std::optional<image::track_bounds> track;
    if (image::is_cue_name(image_name)) {
        std::string what;
        std::error_code error;
        const auto cue = image::read_cue(image_name, what, error);
        if (!cue) {
            failures.push_back({image_name, what.empty() ? "cannot read it" : what, error});
            return false;
        }
        image_name = cue->file;
        track = cue->bounds;
    }
    // Image mode when a position file is named or lies beside the first
    // argument; otherwise stream files when the first begins with a pack.
    bool image_mode = track || req.pos || platform::name_exists(image_name + ".pos");
    if (!image_mode) {
        std::error_code error;
        platform::file first = platform::file::open_stored(image_name, error);
        std::optional<std::uint64_t> size;
        if (!error && !first.is_directory()) size = first.size();
        image_mode = !(size && begins_with_pack(first, *size));
    }
    if (image_mode) {
        // An in-place run cut short leaves a slot half written: the table
        // shows what is there now, and this says how to mend it.
        const std::string undo = image_name + ".undo";
        if (std::optional<undo_state> state = peek_undo_state(undo); state && unfinished(*state))
            warnings.push_back(
                {undo, "warning: an interrupted quibrel-insert run left it, and a slot of " +
                           image_name + " may be half written; \"quibrel-insert --undo " +
                           req.operands[0] + "\" restores the image"});
        image_streams source{req, warnings, image_name, track};
        return show(source, req, out, failures);
    }
    stream_files source{req};
    return show(source, req, out, failures);
}

}  // namespace quibrel::info
