#include "insert/plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "iso9660/tree.hpp"
#include "iso9660/volume.hpp"
#include "mpeg/budget.hpp"
#include "mpeg/describe.hpp"
#include "mpeg/group_search.hpp"
#include "mpeg/profile.hpp"
#include "mpeg/slots.hpp"
#include "platform/content_hash.hpp"
#include "platform/copy.hpp"
#include "platform/names.hpp"
#include "posfile/reader.hpp"
#include "posfile/undo_state.hpp"

namespace quibrel::insert {
namespace {

using platform::content_hash;

constexpr std::size_t chunk = std::size_t{1} << 20;

std::string range_text(std::uint64_t start, std::uint64_t end) {
    return std::to_string(start) + "-" + std::to_string(end);
}

// Reads exactly `into.size()` bytes at `offset`, or fails with `error`.
bool read_exactly(const image::reader& f, std::uint64_t offset, std::span<std::byte> into,
                  std::error_code& error) {
    error = f.read_exactly_at(offset, into);
    return !error;
}

// What one pass over a file finds: whether it is a complete stream, lacks
// only the end code, or is refused without --force; whether the slot
// already holds what the run would write; and the hash of the slot's
// content once it is written.
struct file_survey {
    std::string refusal;      // why it is refused without --force; empty when it is not
    std::uint64_t added = 0;  // bytes appended: zeros to a group, then the end code
    bool slot_matches = false;
    std::uint64_t new_hash = 0;
};

// Buffers for the survey, made once for the whole plan: fresh pages for
// every file cost more than reading it.
struct survey_buffers {
    std::unique_ptr<std::byte[]> data{new std::byte[chunk]};
    std::unique_ptr<std::byte[]> slot{new std::byte[chunk]};
};

// The bytes appended to a file of `size` bytes that lacks the end code.
std::string end_code_for(std::uint64_t size) {
    std::string added(static_cast<std::size_t>((4 - size % 4) % 4), '\0');
    return added.append("\x00\x00\x01\xB9", 4);
}

// One pass over a file and its slot, each read once: the file's shape, the
// comparison with what the slot holds, the hash of what it will hold, and
// the slot's own shape.
// `before` and `after` are hashed before and after the slot's content: the
// bytes that share its first and last sector on a raw image.
bool survey_file(platform::file& f, std::uint64_t size, const image::reader& image,
                 const slot_write& w, std::uint64_t image_size, bool want_hash,
                 survey_buffers& buffers, file_survey& out, mpeg::slot_shape& shape,
                 std::error_code& error, std::string& failed_on, std::span<const std::byte> before,
                 std::span<const std::byte> after) {
    std::byte* const data = buffers.data.get();
    std::byte* const slot = buffers.slot.get();
    const std::uint64_t room = w.end - w.start;
    content_hash hash;
    hash.add(before);
    bool file_same = size <= room;        // the slot begins with the file
    bool tail_same = true;                // after it, the slot holds the added bytes and zeros
    std::uint64_t first_end_code = size;  // offset of the file's first program end code group
    group first{};
    std::string added;
    bool shape_known = false;  // the file is read whole, and `added` is known
    auto know_shape = [&] {
        shape_known = true;
        if (size < 4 || first != pack_start_code) {
            out.refusal =
                "it is not an MPEG program stream: it does not begin with the pack start code "
                "00 00 01 BA. Mux it into one with ffmpeg (for example ffmpeg -i " +
                w.file + " -c copy -f vob OUT.pss)";
        } else if (first_end_code == size) {
            // Only the end code is missing, as from ffmpeg's muxers: it is added.
            added = end_code_for(size);
        } else if (first_end_code + 4 != size) {
            out.refusal = "a program end code at byte " + std::to_string(first_end_code) +
                          " would end the stream there. Re-mux the edit into one program stream "
                          "(for example ffmpeg -i " +
                          w.file + " -c copy -f vob OUT.pss), or cut it at byte " +
                          std::to_string(first_end_code + 4);
        }
    };
    if (size == 0) know_shape();
    for (std::uint64_t at = 0; at < size || at < room; at += chunk) {
        const std::size_t nf =
            at < size ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at)) : 0;
        const std::size_t ns =
            at < room ? static_cast<std::size_t>(std::min<std::uint64_t>(chunk, room - at)) : 0;
        if (nf > 0) {
            if (!read_exactly(f, at, {data, nf}, error)) {
                failed_on = w.file;
                return false;
            }
            platform::report_copied(nf);
            if (want_hash) hash.add({data, nf});
            if (at == 0 && nf >= 4) std::memcpy(first.data(), data, 4);
            if (first_end_code == size) {
                const std::size_t whole = nf & ~std::size_t{3};
                const std::size_t hit = find_group(data, whole, as_word(program_end_code));
                if (hit < whole) first_end_code = at + hit;
            }
            if (at + nf == size) know_shape();
        }
        if (ns == 0) continue;
        if (!read_exactly(image, w.start + at, {slot, ns}, error)) {
            failed_on = "the image";
            return false;
        }
        platform::report_copied(ns);
        shape.feed(slot, ns, w.start + at);
        const std::size_t both = std::min(nf, ns);
        if (file_same && both > 0) file_same = std::memcmp(data, slot, both) == 0;
        // The slot past the file: the added bytes, then zeros.
        for (std::size_t k = both; tail_same && k < ns; ++k) {
            const std::uint64_t past = at + k - size;
            const std::byte want =
                past < added.size() ? static_cast<std::byte>(added[past]) : std::byte{0};
            tail_same = slot[k] == want;
        }
    }
    if (!shape_known) know_shape();

    // A stream without an end code, extracted untouched: it holds the slot's
    // whole groups, and the slot runs on to the image's end (a stream cut
    // short) or is a file's whole movie, over its last 0-3 bytes. Putting it
    // back changes nothing.
    if (file_same && first_end_code == size && (w.end == image_size || w.whole_file) &&
        room - size <= 3) {
        out.slot_matches = true;
        return true;
    }
    // A slot whose own stream has no end code takes an edit without one as
    // it is, where the room can't hold the end code too.
    if (!added.empty() && size <= room && size + added.size() > room && !shape.end_code)
        added.clear();
    out.added = added.size();
    if (size + out.added > room) return true;  // too large: reported by the caller
    const auto added_bytes = std::as_bytes(std::span(added.data(), added.size()));
    hash.add(added_bytes);
    hash.add_zeros(room - size - out.added);
    hash.add(after);
    out.new_hash = hash.value();
    out.slot_matches = file_same && tail_same;
    return true;
}

// The bytes a write puts at [offset, offset + into.size()) of its room:
// the file's, then the bytes added after it, then zeros.
std::error_code new_bytes_of(const slot_write& w, std::uint64_t offset, std::span<std::byte> into) {
    std::fill(into.begin(), into.end(), std::byte{0});
    if (offset < w.size) {
        std::error_code error;
        platform::file f = platform::file::open_stored(w.file, error);
        if (error) return error;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), w.size - offset));
        if ((error = f.read_exactly_at(offset, into.first(n)))) return error;
    }
    const std::string added = added_bytes(w);
    for (std::size_t k = 0; k < into.size(); ++k) {
        const std::uint64_t at = offset + k;
        if (at >= w.size && at - w.size < added.size())
            into[k] = static_cast<std::byte>(added[static_cast<std::size_t>(at - w.size)]);
    }
    return {};
}

// Streams packed back to back may share a raw sector, one ending and the
// next starting in it. What a write's whole sectors hold once the run is
// done then has its neighbour's new bytes at the edge, not the ones the
// survey read before: the hash is taken again over those. On failure,
// `failed_on` names the file that could not be read.
std::error_code rehash_shared_sectors(const image::reader& image, const std::string& image_name,
                                      std::vector<slot_write>& writes, std::string& failed_on) {
    for (slot_write& w : writes) {
        if (w.unchanged) continue;
        const image::sector_range whole = image::whole_sectors(w.start, w.end);
        auto shares = [&](const slot_write& o) {
            return &o != &w && o.start < whole.view_end && o.end > whole.view_start;
        };
        if (std::none_of(writes.begin(), writes.end(), shares)) continue;
        std::vector<std::byte> before(static_cast<std::size_t>(w.start - whole.view_start));
        std::vector<std::byte> after(static_cast<std::size_t>(whole.view_end - w.end));
        failed_on = image_name;
        if (auto e = image.read_exactly_at(whole.view_start, before)) return e;
        if (auto e = image.read_exactly_at(w.end, after)) return e;
        for (const slot_write& o : writes) {
            if (!shares(o)) continue;
            failed_on = o.file;
            for (auto [edge, edge_start] : {std::pair{std::span(before), whole.view_start},
                                            std::pair{std::span(after), w.end}}) {
                const std::uint64_t from = std::max(o.start, edge_start);
                const std::uint64_t to = std::min<std::uint64_t>(o.end, edge_start + edge.size());
                if (from >= to) continue;
                if (auto e = new_bytes_of(o, from - o.start,
                                          edge.subspan(static_cast<std::size_t>(from - edge_start),
                                                       static_cast<std::size_t>(to - from))))
                    return e;
            }
        }
        failed_on = w.file;
        std::error_code error;
        platform::file f = platform::file::open_stored(w.file, error);
        if (error) return error;
        content_hash hash;
        hash.add(before);
        std::vector<std::byte> buffer(chunk);
        for (std::uint64_t at = 0; at < w.size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, w.size - at));
            if ((error = f.read_exactly_at(at, {buffer.data(), n}))) return error;
            hash.add({buffer.data(), n});
            at += n;
        }
        const std::string added = added_bytes(w);
        hash.add(std::as_bytes(std::span(added.data(), added.size())));
        hash.add_zeros(w.padded());
        hash.add(after);
        w.new_hash = hash.value();
    }
    failed_on.clear();
    return {};
}

// Where a slot that is to be written starts: the groups before it, back to
// 64 KiB or the image's start, must meet a program end code before any pack
// start code. A pack start code met first means the slot starts inside a
// stream. Gives the offset of that pack start code.
// Not past `floor`: the start of the disc's file (or the bytes between
// files) that holds the slot's start, where a stream before it has ended.
std::optional<std::uint64_t> starts_inside_a_stream(const image::reader& image, std::uint64_t start,
                                                    std::uint64_t floor, std::byte* buffer,
                                                    std::error_code& error) {
    constexpr std::uint64_t reach = 64 * 1024;
    // A cue's data track after a pregap starts the readable view there.
    floor = std::max(floor, image.volume_start());
    const std::uint64_t back =
        std::min({reach, start - start % 4, (start - std::min(floor, start)) / 4 * 4});
    if (back == 0) return std::nullopt;
    if ((error = image.read_exactly_at(start - back, {buffer, static_cast<std::size_t>(back)})))
        return std::nullopt;
    for (std::uint64_t k = back; k >= 4; k -= 4) {
        group g;
        std::memcpy(g.data(), buffer + k - 4, 4);
        if (g == program_end_code) return std::nullopt;
        if (g == pack_start_code) return start - back + k - 4;
    }
    return std::nullopt;
}

// The entries whose names are nearest `name` (by edits of one character),
// as a message ends: "; the nearest: 00000002.pss, 00000012.pss".
std::string nearest_entries(const std::string& name, const std::vector<position_entry>& entries) {
    auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t up = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = up;
            }
        }
        return row[b.size()];
    };
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const auto& e : entries) ranked.emplace_back(distance(name, e.name), e.name);
    std::sort(ranked.begin(), ranked.end());
    std::string out;
    for (std::size_t k = 0; k < ranked.size() && k < 3 && ranked[k].first <= ranked[0].first; ++k)
        out += (k == 0 ? "; the nearest: " : ", ") + ranked[k].second;
    return out;
}

// A file to read, with its size and identity; not open after a failure,
// which is added to `problems`.
struct opened_input {
    platform::file file;
    std::uint64_t size = 0;
    platform::file_identity identity;
};

opened_input open_input(const std::string& name, const char* not_readable,
                        std::vector<problem>& problems) {
    opened_input in;
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) {
        problems.push_back({name, "cannot open it", error});
        return in;
    }
    std::optional<std::uint64_t> size;
    std::optional<platform::file_identity> id;
    if (!f.is_directory()) {
        size = f.size();
        id = f.identity();
    }
    if (!size || !id) {
        problems.push_back({name, not_readable});
        return in;
    }
    in.file = std::move(f);
    in.size = *size;
    in.identity = *id;
    return in;
}

// The key under which a name finds its entry: on Windows, names match
// whatever their case, as the file system's own names do.
std::string entry_key(const std::string& name) {
#ifdef _WIN32
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
#else
    return name;
#endif
}

// What to do about the undo file that an interrupted in-place run (or
// undo) left beside `image`: its slot may be half written, which only
// --undo mends, so the file is never described as one to delete. Nothing
// for a finished run's file, which may be deleted to keep its changes.
std::optional<std::string> interrupted_run(const std::string& image) {
    const std::string undo = undo_name(image);
    const std::optional<undo_state> state = peek_undo_state(undo);
    if (state && !unfinished(*state)) return std::nullopt;
    return "an in-place run on " + image +
           " was interrupted, and one of its slots may be half written. Run \"quibrel-insert "
           "--undo " +
           image + "\" to restore the image first (do not delete " + undo +
           ": it is the only way back)";
}

// "/DATA/TRAP.BIN (118784-124688) and /MOVIE/EVENT01.PSS (124928-141316),
// and bytes outside any file": each file, with the bytes of [start, end) in it.
std::string crossed_text(const iso9660::file_tree& tree, const iso9660::touched& t,
                         std::uint64_t start, std::uint64_t end) {
    std::string text;
    for (std::size_t k = 0; k < t.regions.size(); ++k) {
        const iso9660::file_region& r = *t.regions[k];
        if (k > 0) text += k + 1 == t.regions.size() && !t.outside ? " and " : ", ";
        text +=
            tree.name(r) + " (" + range_text(std::max(start, r.start), std::min(end, r.end)) + ")";
    }
    if (t.outside)
        text += t.regions.empty() ? "bytes outside any file" : ", and bytes outside any file";
    return text;
}

}  // namespace

bool plan::all_unchanged() const {
    return std::all_of(writes.begin(), writes.end(),
                       [](const slot_write& w) { return w.unchanged; });
}

std::string undo_name(const std::string& image) { return image + ".undo"; }

std::string output_position_name(const request& req) { return req.output + ".pos"; }

std::string output_cue_name(const request& req) {
    const std::size_t base = platform::directory_part(req.output).size();
    const std::size_t dot = req.output.rfind('.');
    const std::string stem =
        dot != std::string::npos && dot > base ? req.output.substr(0, dot) : req.output;
    return stem + ".cue";
}

std::string added_bytes(const slot_write& w) {
    return w.added == 0 ? std::string() : end_code_for(w.size);
}

std::string base_name(const std::string& path) {
    return path.substr(platform::directory_part(path).size());
}

std::string describe(const slot_write& w, bool dry_run) {
    // An entry's own file is named as it was given; another file put into
    // an entry's slot (ENTRY=FILE) is named after that entry, as the undo
    // report names it, and the file follows.
    const bool other = entry_key(base_name(w.file)) != entry_key(w.entry);
    std::string line = (other ? w.entry : w.file) + " " + std::to_string(w.start) + " " +
                       std::to_string(w.end) + ": ";
    if (w.unchanged) return line + "unchanged" + (other ? " (" + w.file + ")" : "");
    line += std::to_string(w.size) + " bytes" + (other ? " of " + w.file : "") +
            (dry_run ? " to write, " : " written, ");
    if (w.added > 0) line += dry_run ? "end code to add, " : "end code added, ";
    return line + std::to_string(w.padded()) + (dry_run ? " bytes to pad" : " bytes padded");
}

plan make_plan(const request& req, std::vector<problem>& problems) {
    plan p;
    p.req = req;
    auto fail = [&](std::string subject, std::string what, std::error_code cause = {}) {
        problems.push_back({std::move(subject), std::move(what), cause});
    };

    // The image.
    std::error_code error;
    opened_input opened_image = open_input(req.image, "cannot read it as an image", problems);
    if (!opened_image.file.is_open()) return p;
    platform::file& image_file = opened_image.file;
    p.file_size = opened_image.size;
    p.image_identity = opened_image.identity;
    // A raw CD image is read and written through its sectors' user data:
    // every offset below is one of its view.
    std::unique_ptr<image::raw_view> view =
        image::open_view(image_file, p.file_size,
                         {.track = req.cue ? std::optional(req.cue->bounds) : std::nullopt}, error);
    if (error) {
        fail(req.image, "cannot read it", error);
        return p;
    }
    p.raw = view != nullptr;
    p.image_size = view ? view->size() : p.file_size;
    const image::reader image(image_file, view.get());
    // The undo file lives beside the image, and must survive a power cut
    // with it: a device's name lives in a file system held in memory.
    if (req.how == mode::in_place && !image_file.is_regular()) {
        fail(req.image,
             "is not a regular file: an in-place run keeps its undo file beside the image, "
             "which needs a file on a disk. Write a new image with -o OUTPUT instead");
        return p;
    }

    // The disc's files: no write may cross from one into another.
    const iso9660::file_tree tree = iso9660::read_tree(image, p.image_size, error);
    if (error) {
        fail(req.image, "cannot read it", error);
        return p;
    }
    if (!tree.whole()) {
        const std::string what = "its ISO 9660 file system can't be read whole (" + tree.broken +
                                 "), so no write can be checked against the disc's files";
        if (req.force)
            p.warnings.push_back({req.image, "warning: " + what + "; --force writes all the same"});
        else
            fail(req.image, what + " (--force writes all the same)");
    }

    // 1. The position file exists and parses.
    position_listing listing;
    if (std::error_code e = read_position_file(req.position_name, listing)) {
        std::error_code unread;
        if (e != std::errc::no_such_file_or_directory) {
            fail(req.position_name, "cannot read the position file", e);
        } else if (mpeg::holds_pack_start_at(image, 0, p.image_size, unread)) {
            fail(req.image,
                 "begins with a pack start code, as a stream file does, and has no "
                 "position file: the arguments look swapped. The image comes first: "
                 "quibrel-insert -o OUTPUT IMAGE FILE.pss ...");
        } else {
            fail(req.position_name, "there is no position file: run \"quibrel " + req.image +
                                        "\" first, or name one with --pos");
        }
        return p;
    }
    for (const auto& pr : listing.problems)
        fail(req.position_name + ":" + std::to_string(pr.line), pr.what);

    // 2. The position file belongs to this image: every slot lies inside it,
    // no two overlap, and each still begins with the pack start code.
    std::vector<mpeg::slot_problem> misfits;
    if (std::error_code e = mpeg::check_slots(listing, image, p.image_size, req.position_name,
                                              req.image, misfits)) {
        fail(req.image, "cannot read it", e);
        return p;
    }
    // A slot on a bad sector of a raw image is refused only when a file is
    // put into it; every other slot is judged by its own sectors.
    std::map<std::size_t, mpeg::slot_problem> unreadable;  // by the entry's line
    for (auto& m : misfits) {
        if (m.unreadable)
            unreadable.emplace(listing.entries[m.entry].line, std::move(m));
        else
            fail(std::move(m.where), std::move(m.what));
    }

    const std::vector<position_entry> entries = listing.entries.owned();
    p.entries = entries;
    std::sort(p.entries.begin(), p.entries.end(),
              [](const position_entry& a, const position_entry& b) { return a.start < b.start; });

    // The streams to put back.
    std::map<std::string, const position_entry*> entry_of;
    for (const auto& e : entries) entry_of[entry_key(e.name)] = &e;
    std::vector<std::pair<std::string, const position_entry*>> chosen;
    if (req.files.empty()) {
        for (const auto& e : entries)
            if (platform::name_exists(e.name)) chosen.emplace_back(e.name, &e);
        if (chosen.empty() && problems.empty())
            fail(req.position_name, "none of the files it lists is in the current directory");
    } else {
        std::map<std::string, std::string> named;  // base name -> file
        for (const auto& argument : req.files) {
            // ENTRY=FILE puts any file into the slot of that entry; an
            // argument whose left part is no entry is a file name.
            std::string f = argument;
            std::string base = base_name(f);
            if (const auto eq = argument.find('='); eq != std::string::npos) {
                const std::string entry = argument.substr(0, eq);
                if (entry_of.count(entry_key(entry))) {
                    f = argument.substr(eq + 1);
                    base = entry;
                }
            }
            auto [it, fresh] = named.emplace(entry_key(base), f);
            if (!fresh) {
                fail(f, "goes to the entry " + base + " as " + it->second + " does");
                continue;
            }
            auto e = entry_of.find(entry_key(base));
            if (e == entry_of.end()) {
                const std::size_t eq = argument.find('=');
                if (eq != std::string::npos && !platform::name_exists(argument)) {
                    // A mistyped entry: named alone, with the nearest.
                    const std::string entry = argument.substr(0, eq);
                    fail(argument.substr(eq + 1), req.position_name + " has no entry " + entry +
                                                      nearest_entries(entry, entries));
                } else if (!entries.empty()) {
                    fail(f, req.position_name + " has no entry " + base +
                                ": give it as ENTRY=FILE, for example " + entries.front().name +
                                "=" + argument);
                } else {
                    fail(f, req.position_name + " has no entry " + base);
                }
                continue;
            }
            chosen.emplace_back(f, e->second);
        }
    }

    // 5. No file is written over another.
    std::vector<std::pair<std::string, platform::file_identity>> guarded{
        {req.image, p.image_identity}};
    if (auto id = platform::identity_of(req.position_name))
        guarded.emplace_back(req.position_name, *id);

    // 3 and 4, for every stream to put back.
    survey_buffers buffers;
    for (const auto& [file_name, entry] : chosen) {
        slot_write w;
        w.file = file_name;
        w.entry = entry->name;
        w.start = entry->start;
        w.end = entry->end;
        if (auto bad = unreadable.find(entry->line); bad != unreadable.end()) {
            fail(bad->second.where, bad->second.what + "; nothing can be written there");
            continue;
        }
        opened_input stream =
            open_input(file_name, "cannot read it as a file of known size", problems);
        if (!stream.file.is_open()) continue;
        w.size = stream.size;
        if (req.how == mode::in_place) {
            for (const auto& [name, id] : guarded)
                if (stream.identity == id) fail(file_name, "is " + name + " itself");
        }
        if (w.end > p.image_size) continue;  // reported above
        w.slot_end = w.end;
        if (const iso9660::file_region* r = tree.region_at(w.start);
            r != nullptr && r->start == w.start &&
            (w.slot_end == r->end || w.slot_end == r->start + (r->end - r->start + 3) / 4 * 4))
            w.whole_file = true;
        // A slot that starts a movie's file may use the whole file, when the
        // file holds that one stream and zeros after it: the survey reads the
        // file and tells.
        const std::optional<std::uint64_t> file_end =
            iso9660::room_candidate(tree, w.start, w.slot_end);
        // A room that runs onto a bad sector is not taken: the slot is.
        if (file_end && *file_end > w.slot_end && !image.unreadable_in(w.start, *file_end)) {
            w.end = *file_end;
            w.room_file = tree.name(*tree.region_at(w.start));
        }
        file_survey survey;
        mpeg::slot_shape shape;
        std::string failed_on;
        // Only an in-place run records the hash of what it writes; on a raw
        // image, over the whole sectors it writes, which its undo keeps.
        std::vector<std::byte> before, after;
        auto edges = [&] {
            before.clear();
            after.clear();
            if (!view || req.how != mode::in_place) return true;
            const image::sector_range whole = image::whole_sectors(w.start, w.end);
            before.resize(static_cast<std::size_t>(w.start - whole.view_start));
            after.resize(static_cast<std::size_t>(whole.view_end - w.end));
            if ((error = image.read_exactly_at(w.start - before.size(), before)) ||
                (error = image.read_exactly_at(w.end, after))) {
                failed_on = "the image";
                return false;
            }
            return true;
        };
        bool read = edges() && survey_file(stream.file, w.size, image, w, p.image_size,
                                           req.how == mode::in_place, buffers, survey, shape, error,
                                           failed_on, before, after);
        if (read && !w.room_file.empty() && !shape.holds_one_stream()) {
            // The file holds more than the stream: the slot is its own room.
            w.end = w.slot_end;
            w.room_file.clear();
            survey = {};
            shape = {};
            read = edges() && survey_file(stream.file, w.size, image, w, p.image_size,
                                          req.how == mode::in_place, buffers, survey, shape, error,
                                          failed_on, before, after);
        }
        if (!read) {
            fail(failed_on == "the image" ? req.image : file_name, "cannot read it", error);
            continue;
        }
        const std::uint64_t room = w.end - w.start;
        w.added = survey.refusal.empty() ? survey.added : 0;
        if (!survey.slot_matches && w.size + w.added > room) {
            std::string what =
                "is " + std::to_string(w.size + w.added - room) + " bytes too large for its " +
                (w.room_file.empty() ? "slot " : "room ") + range_text(w.start, w.end) + " (" +
                (w.room_file.empty() ? "" : "the whole of " + w.room_file + ", ") +
                std::to_string(room) + " bytes";
            if (w.added > 0) what += "; the end code it needs counted";
            what += ")";
            // The bitrate that fills the slot over the duration of the stream
            // it holds now: what to give the encoder.
            mpeg::stream_row now;
            now.start = w.start;
            now.end = w.end;
            if (!mpeg::describe_slot(image, now) && now.budget) {
                char text[320];
                std::snprintf(text, sizeof text,
                              ". A replacement as long as the stream in the slot (%.3f s) "
                              "fills it at %.3f kbit/s, picture and sound together",
                              *now.duration, *now.budget);
                what += text;
                // What goes to the encoder: the picture's own rate, with the
                // slot's sound kept (quibrel-info's video_budget).
                std::error_code budget_error;
                const auto picture = mpeg::picture_budget(image, w.start, w.slot_end, room,
                                                          *now.duration, budget_error);
                if (picture && !budget_error && picture->kbits > 0) {
                    std::snprintf(text, sizeof text,
                                  "; the picture alone, with the sound kept, at %.1f kbit/s "
                                  "(ffmpeg -b:v %.0fk, quibrel-info's video_budget)",
                                  picture->kbits, std::floor(picture->kbits));
                } else {
                    std::snprintf(text, sizeof text,
                                  " (for the picture alone, with the sound kept: quibrel-info's "
                                  "video_budget)");
                }
                what += text;
            }
            fail(file_name, what);
            continue;
        }
        // What the slot already holds is never refused: it is not written.
        w.unchanged = survey.slot_matches;
        if (!survey.refusal.empty() && !req.force && !w.unchanged)
            fail(file_name, "is not a complete stream: " + survey.refusal);
        // A slot that is written must hold one stream of this image, from its
        // start to its end, unless forced.
        if (!w.unchanged && !req.force) {
            if (auto pack = starts_inside_a_stream(image, w.start, tree.piece_start(w.start),
                                                   buffers.slot.get(), error)) {
                fail(req.position_name + ":" + std::to_string(entry->line),
                     entry->name + ": the slot " + range_text(w.start, w.end) +
                         " starts inside a stream (a pack start code at " + std::to_string(*pack) +
                         " comes before it, with no end code between). " + req.position_name +
                         " may come from a run of quibrel with a start offset, or from another "
                         "image: make one from the original, unedited image in an empty folder, "
                         "or name the right one with --pos (--force writes it all the same)");
            } else if (error) {
                fail(req.image, "cannot read it", error);
                continue;
            }
            if (auto why = shape.problem(w.end, p.image_size, w.whole_file)) {
                const bool same_image =
                    listing.extracted_from == req.image ||
                    (!listing.extracted_from.empty() &&
                     platform::identity_of(listing.extracted_from) == p.image_identity);
                std::string what = entry->name + ": the slot " + range_text(w.start, w.end);
                if (same_image) {
                    what += " no longer holds one stream: " + *why;
                } else {
                    what += " does not end where its stream ends: " + *why + ". " +
                            req.position_name + " was made from " +
                            (listing.extracted_from.empty() ? std::string("another image")
                                                            : listing.extracted_from) +
                            "; name the position file of " + req.image + " with --pos";
                }
                fail(req.position_name + ":" + std::to_string(entry->line),
                     what + " (--force writes it all the same)");
            }
        }
        // What is written lies inside one file of the disc, or outside all.
        if (!w.unchanged && tree.has_volume) {
            const iso9660::touched t = tree.touched_by(w.start, w.end);
            if (!t.within_one()) {
                std::string what = "the slot " + range_text(w.start, w.end) +
                                   " crosses a file boundary of the disc: it covers " +
                                   crossed_text(tree, t, w.start, w.end);
                if (req.force) {
                    p.warnings.push_back(
                        {req.position_name + ":" + std::to_string(entry->line),
                         entry->name + ": warning: " + what + "; --force writes it all the same"});
                } else {
                    fail(req.position_name + ":" + std::to_string(entry->line),
                         entry->name + ": " + what + ". Writing it would overwrite them. " +
                             req.position_name +
                             " may come from a scan that a false pack start code in game data "
                             "misled: make one with \"quibrel --files " +
                             req.image + "\" (--force writes it all the same)");
                }
            }
        }
        // On a raw image, only sectors whose EDC and ECC can be made anew are
        // written, whatever --force says.
        if (!w.unchanged && view) {
            if (auto bad = view->first_unwritable(w.start, w.end)) {
                fail(req.position_name + ":" + std::to_string(entry->line),
                     entry->name + ": the slot " + range_text(w.start, w.end) + " touches sector " +
                         std::to_string(bad->sector) + ", " + bad->what +
                         ", which is never written: only Mode 1 and Mode 2 Form 1 sectors are");
            } else {
                std::vector<std::uint64_t> bad_edc;
                if ((error =
                         image::sectors_with_bad_edc(image_file, *view, w.start, w.end, bad_edc))) {
                    fail(req.image, "cannot read it", error);
                    continue;
                }
                for (std::uint64_t sector : bad_edc)
                    p.warnings.push_back(
                        {w.entry, "warning: sector " + std::to_string(sector) +
                                      " holds a wrong EDC already; it is written anew with the "
                                      "slot"});
            }
        }
        // What a game's player may reject: each difference from the stream
        // now in the slot, said and never refused (any file may go in any
        // slot; quibrel-mux is the strict gate).
        if (!w.unchanged) {
            const auto now = mpeg::profile_stream(image, w.start, w.slot_end, error);
            const auto edit = mpeg::profile_stream(stream.file, 0, w.size, error);
            if (now && edit)
                for (const std::string& d : mpeg::profile_differences(*now, *edit))
                    p.warnings.push_back({w.entry, "warning: " + d});
            error = {};
        }
        w.new_hash = survey.new_hash;
        p.writes.push_back(w);
    }
    std::sort(p.writes.begin(), p.writes.end(),
              [](const slot_write& a, const slot_write& b) { return a.start < b.start; });
    if (p.raw && req.how == mode::in_place) {
        std::string failed_on;
        if (auto e = rehash_shared_sectors(image, req.image, p.writes, failed_on))
            fail(failed_on, "cannot read it", e);
    }

    // The output must not be the image, its position file or a file put back.
    if (req.how == mode::output) {
        // What the output replaces must be an image file: never a device, a
        // FIFO, a socket or a directory, and never an undo file.
        const platform::file_kind kind = platform::kind_of(req.output);
        if (kind == platform::file_kind::other)
            fail(req.output,
                 "is not a regular file (a device, a FIFO or a socket); -o writes "
                 "a new image file");
        if (auto undo_id = platform::identity_of(undo_name(req.image));
            undo_id && undo_id == platform::identity_of(req.output)) {
            fail(req.output, "is " + undo_name(req.image) +
                                 ", the undo file of an earlier in-place run on " + req.image);
        }
        // A later --undo of an earlier in-place run on OUTPUT would write that
        // run's old bytes into the new image.
        for (const std::string& name : {req.output, platform::final_name(req.output)}) {
            if (platform::name_exists(undo_name(name))) {
                fail(undo_name(name),
                     "exists: " + interrupted_run(name).value_or(
                                      name +
                                      " has an in-place run that can still be undone. Run "
                                      "\"quibrel-insert --undo " +
                                      name + "\" first, or delete " + undo_name(name) +
                                      " to keep that run's changes"));
                break;
            }
        }
        // A cue's image gets a cue beside OUTPUT that names it.
        if (req.cue) {
            const std::string cue_out = output_cue_name(req);
            if (cue_out == req.output)
                fail(req.output,
                     "ends in .cue: -o writes the new BIN there, and its cue beside it");
            if (req.cue->files != 1)
                fail(req.cue_name, "names more than one FILE: -o writes one BIN and its cue");
            if (!image::cue_can_name(base_name(req.output)))
                fail(req.output,
                     "has a name that a cue sheet can't hold (a double quote, a carriage return "
                     "or a line feed): -o writes a cue naming it beside it. Choose another name");
            // OUTPUT's cue is never one of the run's inputs.
            if (const auto cue_id = platform::identity_of(cue_out)) {
                if (cue_id == platform::identity_of(req.cue_name) || cue_id == p.image_identity)
                    fail(cue_out,
                         "is " + req.cue_name + " or its image: -o writes OUTPUT's cue there");
                else if (cue_id == platform::identity_of(req.output))
                    fail(cue_out, "is OUTPUT itself: -o writes OUTPUT's cue there");
                for (const auto& [name, id] : guarded)
                    if (*cue_id == id && id != p.image_identity)
                        fail(cue_out, "is " + name + " itself: -o writes OUTPUT's cue there");
                for (const auto& w : p.writes)
                    if (platform::identity_of(w.file) == cue_id)
                        fail(cue_out, "is " + w.file +
                                          ", a file being put back: -o writes OUTPUT's cue there");
            }
            const platform::file_kind cue_kind = platform::kind_of(cue_out);
            if (cue_kind == platform::file_kind::other ||
                cue_kind == platform::file_kind::directory)
                fail(cue_out, "is not a regular file; -o writes OUTPUT's cue there");
        }
        // The position file written beside OUTPUT for the next round passes
        // the same checks.
        const std::string out_pos = output_position_name(req);
        const platform::file_kind pos_kind = platform::kind_of(out_pos);
        if (pos_kind == platform::file_kind::other || pos_kind == platform::file_kind::directory)
            fail(out_pos, "is not a regular file; -o writes the new image's position file there");
        if (auto pos_id = platform::identity_of(out_pos)) {
            for (const auto& [name, id] : guarded)
                if (*pos_id == id)
                    fail(out_pos, "is " + name +
                                      " itself, which -o would write the new image's position "
                                      "file over: name OUTPUT a new file");
            for (const auto& w : p.writes)
                if (platform::identity_of(w.file) == pos_id)
                    fail(out_pos, "is " + w.file + ", a file being put back");
        }
        if (auto out_id = platform::identity_of(req.output)) {
            if (kind == platform::file_kind::directory) fail(req.output, "is a directory");
            for (const auto& [name, id] : guarded) {
                if (*out_id != id) continue;
                if (name == req.image)
                    fail(req.output, "is the input image " + name +
                                         ": -o writes a new image, so name a new file (or "
                                         "change the image with --in-place)");
                else
                    fail(req.output, "is " + name + " itself");
            }
            for (const auto& w : p.writes)
                if (platform::identity_of(w.file) == out_id)
                    fail(req.output, "is " + w.file + ", a file being put back");
        }
    }
    // An earlier run's undo is never lost.
    if (req.how == mode::in_place && platform::name_exists(undo_name(req.image))) {
        fail(undo_name(req.image),
             "exists: " + interrupted_run(req.image).value_or(
                              "an earlier run's undo would be lost. Run "
                              "\"quibrel-insert --undo " +
                              req.image + "\" to restore the image, or delete " +
                              undo_name(req.image) + " to keep that run's changes"));
    }
    return p;
}

}  // namespace quibrel::insert
