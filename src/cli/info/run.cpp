#include "cli/info/run.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/messages.hpp"
#include "info/report.hpp"
#include "iso9660/volume.hpp"
#include "mpeg/describe.hpp"
#include "mpeg/slots.hpp"
#include "platform/file.hpp"
#include "posfile/format.hpp"
#include "posfile/reader.hpp"
#include "posfile/undo_state.hpp"

namespace quibrel::info {
namespace {

using mpeg::stream_row;

constexpr const char* usage_text =
    "Usage:\n"
    "  quibrel-info [--json] [--pos FILE] image [name ...]\n"
    "  quibrel-info [--json] file.pss ...\n"
    "\n"
    "Shows what each stream of an image is: the slot the position file\n"
    "(image.pos) records, the stream's own size in it, the ISO 9660 file that\n"
    "holds it, its picture, duration and bitrate, and the budget: the mean\n"
    "bitrate at which a replacement of the same duration fills the slot.\n"
    "Given stream files instead, it shows the same of each. Nothing is written.\n"
    "\n"
    "  --json        one JSON array of objects, for scripts\n"
    "  --pos FILE    the position file (default: image.pos)\n"
    "  --help        show this text\n"
    "  --version     show the version\n";

struct request {
    bool json = false;
    std::optional<std::string> pos;
    std::vector<std::string> operands;
};

struct parsed {
    std::optional<request> req;
    bool help = false;
    bool version = false;
    std::string wrong;
};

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

// A failure: what it is about and why; `cause` is the system's reason.
struct failure {
    std::string subject;
    std::string what;
    std::error_code cause = {};
};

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
struct image_streams {
    explicit image_streams(const request& r) : req(r) {}
    const request& req;
    static constexpr bool has_slots = true;
    std::string image_name = req.operands[0];
    std::string position_name = req.pos ? *req.pos : image_name + ".pos";
    std::optional<opened> image;
    position_listing listing;
    std::vector<std::uint32_t> named;  // the entries shown when names are given

    bool check(std::vector<failure>& failures) {
        image = open_sized(image_name, failures);
        if (!image) return false;
        std::error_code error;
        if (iso9660::holds_raw_sectors(image->file, image->size, error)) {
            failures.push_back({image_name,
                                "holds raw 2352-byte CD sectors (a BIN or MODE2 image); "
                                "convert it to 2048-byte sectors (an ISO) first"});
            return false;
        }
        if (error) {
            failures.push_back({image_name, "cannot read it", error});
            return false;
        }
        if (std::error_code e = read_position_file(position_name, listing)) {
            if (e == std::errc::no_such_file_or_directory)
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
        if (std::error_code e = mpeg::check_slots(listing, image->file, image->size, position_name,
                                                  image_name, misfits)) {
            failures.push_back({image_name, "cannot read it", e});
            return false;
        }
        for (auto& m : misfits) failures.push_back({m.where, m.what});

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

    bool rows(const row_taker& take, std::vector<failure>& failures) {
        // The files that hold the starts are looked up a batch at a time.
        constexpr std::size_t batch = 4096;
        std::vector<std::uint64_t> starts;
        for (std::size_t first = 0; first < count(); first += batch) {
            const std::size_t last = std::min(count(), first + batch);
            auto entry = [&](std::size_t i) {
                return listing.entries[req.operands.size() > 1 ? named[i] : i];
            };
            starts.clear();
            for (std::size_t i = first; i < last; ++i) starts.push_back(entry(i).start);
            std::error_code error;
            auto files = iso9660::find_files(image->file, image->size, starts, error);
            if (error) {
                failures.push_back({image_name, "cannot read it", error});
                return false;
            }
            for (std::size_t i = first; i < last; ++i) {
                const position_entry_view e = entry(i);
                stream_row row;
                row.name = e.name;
                row.start = e.start;
                row.end = e.end;
                if (files && (*files)[i - first]) {
                    row.file = std::move((*files)[i - first]->path);
                    row.file_offset = (*files)[i - first]->offset;
                }
                if (std::error_code err = mpeg::describe_slot(image->file, row)) {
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
exit_status show(Source& source, const request& req, std::FILE* out, std::FILE* err) {
    constexpr std::size_t kept = 4096;
    std::vector<failure> failures;
    report shown(req.json, Source::has_slots);
    auto fail = [&] {
        for (const auto& f : failures) messages::error(err, f.subject, f.what, f.cause);
        return exit_status::failed;
    };
    if (!source.check(failures)) return fail();
    if (source.count() <= kept) {
        std::vector<stream_row> rows;
        if (!source.rows([&](const stream_row& r) { rows.push_back(r); }, failures)) return fail();
        for (const stream_row& r : rows) shown.measure(r);
        shown.begin(out);
        for (const stream_row& r : rows) shown.print(out, r);
    } else {
        if (!source.rows([&](const stream_row& r) { shown.measure(r); }, failures)) return fail();
        shown.begin(out);
        if (!source.rows([&](const stream_row& r) { shown.print(out, r); }, failures))
            return fail();
    }
    shown.end(out);
    return exit_status::ok;
}

}  // namespace

exit_status run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
    messages::set_program(messages::info_program);
    parsed p = parse_arguments(args);
    if (auto answered = messages::answer_plainly(p.help, p.version, !p.req, p.wrong, !args.empty(),
                                                 usage_text, out, err))
        return *answered;
    const request& req = *p.req;

    // Image mode when a position file is named or lies beside the first
    // argument; otherwise stream files when the first begins with a pack.
    bool image_mode = req.pos || platform::name_exists(req.operands[0] + ".pos");
    if (!image_mode) {
        std::error_code error;
        platform::file first = platform::file::open_stored(req.operands[0], error);
        std::optional<std::uint64_t> size;
        if (!error && !first.is_directory()) size = first.size();
        image_mode = !(size && begins_with_pack(first, *size));
    }
    if (image_mode) {
        // An in-place run cut short leaves a slot half written: the table
        // shows what is there now, and this says how to mend it.
        const std::string undo = req.operands[0] + ".undo";
        if (std::optional<undo_state> state = peek_undo_state(undo); state && unfinished(*state))
            messages::error(err, undo,
                            "warning: an interrupted quibrel-insert run left it, and a slot of " +
                                req.operands[0] + " may be half written; \"quibrel-insert --undo " +
                                req.operands[0] + "\" restores the image");
        image_streams source{req};
        return show(source, req, out, err);
    }
    stream_files source{req};
    return show(source, req, out, err);
}

}  // namespace quibrel::info
