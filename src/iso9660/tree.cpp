/*
 * Walks the primary volume's directories breadth first, collecting each file's byte range and path
 * into flat text, then sorts those ranges by start and merges overlapping ones into regions, each
 * with its paths listed once. The lookups (region_at, piece_start, touched_by) binary search the
 * regions, which are sorted by start and never overlap, so at most the region just before the
 * search point can hold an offset. room_end adds a read of the file itself to room_candidate's
 * shape check.
 */
#include "iso9660/tree.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "iso9660/records.hpp"
#include "mpeg/slots.hpp"

namespace quibrel::iso9660 {
namespace {

using namespace detail;

// One file's bytes as its records give them, before regions are formed;
// its path is a span of the walk's text.
struct extent {
    std::uint64_t start = 0;
    // The recorded size added to the start, not rounded up to a sector, so the slack after a file
    // is left out.
    std::uint64_t end = 0;
    // Index into the walk's spans; 0 for every extent when paths are not kept.
    std::uint32_t path = 0;  // into the spans
};

// Rounds up to a whole sector: 5000 gives 6144, while 4096 stays 4096.
std::uint64_t sector_end(std::uint64_t offset) { return (offset + sector - 1) / sector * sector; }

// Every extent of every file, the extents of a multi-extent file that
// follow each other joined, with the paths in `text` and `spans`; and why
// the walk could not see everything.
std::vector<extent> walk(const image::reader& image, std::uint64_t image_size,
                         const directory& root, bool with_paths, std::string& text,
                         std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans,
                         std::string& broken, std::error_code& error) {
    std::vector<extent> extents;
    // Set only from records flagged more_extents, to tell whether the next record continues the
    // same file.
    std::string last_file;  // the path of the last file record met
    std::deque<directory> queue{root};
    // A directory block met twice is reported once as a loop and never queued again, so the walk
    // always ends.
    std::unordered_set<std::uint32_t> seen{root.block};
    // Appends "dir/name" and records its offset and length; the root's path is "", so its files
    // read "/OPEN.PSS".
    auto add_path = [&](const std::string& dir, const std::string& name) {
        spans.emplace_back(static_cast<std::uint32_t>(text.size()),
                           static_cast<std::uint32_t>(dir.size() + 1 + name.size()));
        text.append(dir).append(1, '/').append(name);
        return static_cast<std::uint32_t>(spans.size() - 1);
    };
    while (!queue.empty()) {
        const directory dir = std::move(queue.front());
        queue.pop_front();
        // At most one extent a record: no growth by copies.
        extents.reserve(extents.size() + dir.length / 34);
        // Reset for each directory, so extents of records in different directories are never
        // joined.
        bool continues = false;  // the last file's extents go on in this record
        const bool inside = for_each_record(image, image_size, dir, error, [&](const record& r) {
            if (r.is_directory) {
                continues = false;
                const std::string path = dir.path + "/" + r.name;
                if (!seen.insert(r.block).second) {
                    if (broken.empty())
                        broken = "the directory " + path + " leads back to one met before (a loop)";
                    return;
                }
                queue.push_back({r.block, r.size, path});
                return;
            }
            const std::uint64_t start = offset_of_block(image, r.block);
            const std::uint64_t end = start + r.size;
            // Compares last_file with dir.path + "/" + name without building that string.
            const bool same_file =
                continues && !extents.empty() &&
                last_file.size() == dir.path.size() + 1 + r.name.size() &&
                last_file.compare(0, dir.path.size(), dir.path) == 0 &&
                last_file.compare(dir.path.size() + 1, r.name.size(), r.name) == 0;
            // Joined only when the new extent starts at the sector end of the last: an extent
            // ending at 10000 joins one starting at 10240; otherwise it becomes a new extent under
            // the same path index.
            if (same_file && sector_end(extents.back().end) == start) {
                extents.back().end = end;  // the next extent follows on
            } else if (r.size > 0) {
                const std::uint32_t path = !with_paths ? 0
                                           : same_file ? extents.back().path
                                                       : add_path(dir.path, r.name);
                extents.push_back({start, end, path});
            }
            // Every file record sets this, and a directory record clears it, so only the very next
            // record can continue a file.
            continues = r.more_extents;
            if (continues) last_file.assign(dir.path).append(1, '/').append(r.name);
        });
        // On a read failure the extents are dropped; the caller learns of it from `error`.
        if (error) return {};
        // Only the first cause is kept in `broken`; the walk goes on with the queued directories.
        if (!inside && broken.empty())
            broken = "the directory " + (dir.path.empty() ? std::string("/") : dir.path) +
                     " lies past the image's end";
    }
    return extents;
}

}  // namespace

std::vector<std::string> file_tree::paths(const file_region& r) const {
    std::vector<std::string> out;
    for (std::uint32_t k = r.first_path; k < r.first_path + r.path_count; ++k)
        out.push_back(path_text.substr(path_spans[k].first, path_spans[k].second));
    return out;
}

// Three paths give "/A (also 2 other paths)"; none give "".
std::string file_tree::name(const file_region& r) const {
    const std::vector<std::string> all = paths(r);
    if (all.size() <= 1) return all.empty() ? std::string() : all.front();
    return all.front() + " (also " + std::to_string(all.size() - 1) + " other path" +
           (all.size() == 2 ? ")" : "s)");
}

file_tree read_tree(const image::reader& image, std::uint64_t image_size, std::error_code& error,
                    bool with_paths) {
    file_tree tree;
    std::string unreadable;
    std::optional<directory> root = find_root(image, image_size, error, &unreadable);
    // A bad descriptor sector is recorded even when a root is still found.
    if (!unreadable.empty()) tree.broken = "its volume descriptors can't be read: " + unreadable;
    if (!root) return tree;
    tree.has_volume = true;
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::vector<extent> extents =
        walk(image, image_size, *root, with_paths, text, spans, tree.broken, error);
    if (error) return tree;
    // Stable, so extents with the same start keep the walk's order, and paths stay in the order
    // met.
    std::stable_sort(extents.begin(), extents.end(),
                     [](const extent& a, const extent& b) { return a.start < b.start; });
    // Extents that share bytes are one region; back to back they are two.
    // Each region's paths are listed together, once each.
    tree.regions.reserve(extents.size());
    if (with_paths) tree.path_spans.reserve(extents.size());
    std::vector<std::uint32_t> listed;  // the walk's paths listed for the last region
    // An extent starting before the last region's end widens it: [0,100) and [50,200) give
    // [0,200), while [200,300) after it starts a new region, since back to back is no overlap.
    for (const extent& e : extents) {
        if (!tree.regions.empty() && e.start < tree.regions.back().end) {
            file_region& r = tree.regions.back();
            r.end = std::max(r.end, e.end);
            // `listed` keeps a path from appearing twice in one region, as when two records share
            // an extent or one file's separate extents overlap.
            if (!with_paths || std::find(listed.begin(), listed.end(), e.path) != listed.end())
                continue;
        } else {
            // Paths are appended in region order, so the region's first path is the next span to
            // be added; its count grows below.
            tree.regions.push_back(
                {e.start, e.end, static_cast<std::uint32_t>(tree.path_spans.size()), 0});
            listed.clear();
        }
        if (!with_paths) continue;
        listed.push_back(e.path);
        tree.path_spans.push_back(spans[e.path]);
        ++tree.regions.back().path_count;
    }
    tree.path_text = std::move(text);
    return tree;
}

const file_region* file_tree::region_at(std::uint64_t offset) const {
    // The first region starting after `offset`; only the one before it can hold the offset.
    auto it = std::upper_bound(regions.begin(), regions.end(), offset,
                               [](std::uint64_t v, const file_region& r) { return v < r.start; });
    if (it == regions.begin()) return nullptr;
    --it;
    return offset < it->end ? &*it : nullptr;
}

std::uint64_t file_tree::piece_start(std::uint64_t offset) const {
    auto it = std::upper_bound(regions.begin(), regions.end(), offset,
                               [](std::uint64_t v, const file_region& r) { return v < r.start; });
    if (it == regions.begin()) return 0;
    --it;
    // With regions [100,200) and [300,400): 150 gives 100, 250 gives 200, 50 gives 0.
    return offset < it->end ? it->start : it->end;
}

touched file_tree::touched_by(std::uint64_t start, std::uint64_t end) const {
    touched t;
    if (start >= end) return t;
    auto it = std::upper_bound(regions.begin(), regions.end(), start,
                               [](std::uint64_t v, const file_region& r) { return v < r.start; });
    // Steps back to a region that starts before `start` but reaches past it.
    if (it != regions.begin() && std::prev(it)->end > start) --it;
    std::uint64_t covered = start;  // [start, covered) is accounted for
    for (; it != regions.end() && it->start < end; ++it) {
        // A gap between covered bytes and this region lies inside the range.
        if (it->start > covered) t.outside = true;
        t.regions.push_back(&*it);
        covered = std::max(covered, it->end);
    }
    if (covered < end) t.outside = true;
    return t;
}

std::vector<std::uint64_t> file_tree::piece_ends(std::uint64_t image_size) const {
    std::vector<std::uint64_t> ends;
    for (const file_region& r : regions) {
        for (std::uint64_t at : {r.start, r.end}) {
            if (at == 0 || at >= image_size) continue;
            // Regions are sorted and apart, so ends rise; this drops a region's start that equals
            // the previous end, and 0 and `image_size` are never listed.
            if (ends.empty() || ends.back() < at) ends.push_back(at);
        }
    }
    return ends;
}

std::optional<std::uint64_t> room_candidate(const file_tree& tree, std::uint64_t start,
                                            std::uint64_t end) {
    const file_region* file = tree.region_at(start);
    // The slot must begin exactly at the file's first byte and end within it.
    if (file == nullptr || file->start != start || end > file->end) return std::nullopt;
    return file->end;
}

std::optional<std::uint64_t> room_end(const file_tree& tree, const image::reader& image,
                                      std::uint64_t start, std::uint64_t end,
                                      std::uint64_t clean_to, std::error_code& error) {
    const std::optional<std::uint64_t> file_end = room_candidate(tree, start, end);
    if (!file_end) return std::nullopt;
    // From the first group not vouched for: the first program end code on a
    // group, then zeros only.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
    // Resumes at `clean_to`, clamped to the file's end and rounded down to a multiple of 4 bytes
    // from `start`: start 1000 and clean_to 1010 give 1008.
    std::uint64_t at =
        clean_to > start ? start + (std::min(clean_to, *file_end) - start) / 4 * 4 : start;
    mpeg::slot_shape shape;
    // Reads 1 MiB at a time with absolute offsets, stopping early once the shape sees data after
    // the stream's end.
    while (at < *file_end && !shape.data_after) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, *file_end - at));
        if ((error = image.read_exactly_at(at, {buffer.get(), n}))) return std::nullopt;
        shape.feed(buffer.get(), n, at);
        at += n;
    }
    if (!shape.holds_one_stream()) return std::nullopt;
    // The room is the whole file, not the slot's own end.
    return file_end;
}

}  // namespace quibrel::iso9660
