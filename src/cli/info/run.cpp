#include "cli/info/run.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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
    platform::file f = platform::file::open_for_reading(name, error);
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

// Stream files: each whole file is one stream and its slot.
exit_status stream_files(const request& req, std::vector<stream_row>& rows,
                         std::vector<failure>& failures) {
    for (const std::string& name : req.operands) {
        std::optional<opened> f = open_sized(name, failures);
        if (!f) continue;
        if (!begins_with_pack(f->file, f->size)) {
            failures.push_back({name,
                                "does not begin with the pack start code 00 00 01 BA: it is "
                                "not a stream file"});
            continue;
        }
        stream_row row;
        row.name = name;
        row.end = f->size;
        if (std::error_code e = mpeg::describe_slot(f->file, row)) {
            failures.push_back({name, "cannot read it", e});
            continue;
        }
        rows.push_back(std::move(row));
    }
    return failures.empty() ? exit_status::ok : exit_status::failed;
}

exit_status image_streams(const request& req, std::vector<stream_row>& rows,
                          std::vector<failure>& failures) {
    const std::string& image_name = req.operands[0];
    const std::string position_name = req.pos ? *req.pos : image_name + ".pos";
    std::optional<opened> image = open_sized(image_name, failures);
    if (!image) return exit_status::failed;
    std::error_code error;
    if (iso9660::holds_raw_sectors(image->file, image->size, error)) {
        failures.push_back({image_name,
                            "holds raw 2352-byte CD sectors (a BIN or MODE2 image); "
                            "convert it to 2048-byte sectors (an ISO) first"});
        return exit_status::failed;
    }
    if (error) {
        failures.push_back({image_name, "cannot read it", error});
        return exit_status::failed;
    }

    position_listing listing;
    if (std::error_code e = read_position_file(position_name, listing)) {
        if (e == std::errc::no_such_file_or_directory)
            failures.push_back({position_name, "there is no position file: run \"quibrel " +
                                                   image_name +
                                                   "\" first, or name one with --pos"});
        else
            failures.push_back({position_name, "cannot read the position file", e});
        return exit_status::failed;
    }
    for (const auto& p : listing.problems)
        failures.push_back({position_name + ":" + std::to_string(p.line), p.what});
    std::vector<mpeg::slot_problem> misfits;
    if (std::error_code e = mpeg::check_slots(listing, image->file, image->size, position_name,
                                              image_name, misfits)) {
        failures.push_back({image_name, "cannot read it", e});
        return exit_status::failed;
    }
    for (auto& m : misfits) failures.push_back({m.where, m.what});

    // The entries shown: all, or those named, in the order given, once each.
    std::vector<const position_entry*> shown;
    if (req.operands.size() == 1) {
        for (const auto& e : listing.entries) shown.push_back(&e);
    } else {
        std::set<std::string> named;
        for (std::size_t i = 1; i < req.operands.size(); ++i) {
            const std::string& name = req.operands[i];
            if (!named.insert(name).second) continue;
            auto it = std::find_if(listing.entries.begin(), listing.entries.end(),
                                   [&](const position_entry& e) { return e.name == name; });
            if (it == listing.entries.end())
                failures.push_back({name, position_name + " has no entry " + name});
            else
                shown.push_back(&*it);
        }
    }
    if (!failures.empty()) return exit_status::failed;

    std::vector<std::uint64_t> starts;
    for (const position_entry* e : shown) starts.push_back(e->start);
    auto files = iso9660::find_files(image->file, image->size, starts, error);
    if (error) {
        failures.push_back({image_name, "cannot read it", error});
        return exit_status::failed;
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        stream_row row;
        row.name = shown[i]->name;
        row.start = shown[i]->start;
        row.end = shown[i]->end;
        if (files && (*files)[i]) {
            row.file = (*files)[i]->path;
            row.file_offset = (*files)[i]->offset;
        }
        if (std::error_code e = mpeg::describe_slot(image->file, row)) {
            failures.push_back({image_name, "cannot read it", e});
            return exit_status::failed;
        }
        rows.push_back(std::move(row));
    }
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
        platform::file first = platform::file::open_for_reading(req.operands[0], error);
        std::optional<std::uint64_t> size;
        if (!error && !first.is_directory()) size = first.size();
        image_mode = !(size && begins_with_pack(first, *size));
    }
    std::vector<stream_row> rows;
    std::vector<failure> failures;
    const exit_status status =
        image_mode ? image_streams(req, rows, failures) : stream_files(req, rows, failures);
    // Every check and every read comes first: a failure prints no row.
    if (status != exit_status::ok || !failures.empty()) {
        for (const auto& f : failures) messages::error(err, f.subject, f.what, f.cause);
        return exit_status::failed;
    }
    if (req.json)
        print_json(out, rows);
    else
        print_table(out, rows);
    return exit_status::ok;
}

}  // namespace quibrel::info
