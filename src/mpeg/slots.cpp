/*
 * Checks each position entry's byte range against the image in order of start, gathering a
 * slot_problem for each fault found. An entry ending past the image is reported and set aside. The
 * others are checked for overlap with the earlier entry that reaches furthest, then for unreadable
 * bytes, and last for a pack start code at their first byte. Only a read error of the image stops
 * the walk.
 */
#include "mpeg/slots.hpp"

#include <algorithm>
#include <optional>

#include "mpeg/group_search.hpp"

namespace quibrel::mpeg {
namespace {

std::string range_text(std::uint64_t start, std::uint64_t end) {
    return std::to_string(start) + "-" + std::to_string(end);
}

}  // namespace

bool holds_pack_start_at(const image::reader& f, std::uint64_t at, std::uint64_t limit,
                         std::error_code& error) {
    group code{};
    // Fewer than four bytes before `limit` leave no room for a start code; `error` is then left as
    // it was.
    if (at > limit || limit - at < 4) return false;
    error = f.read_exactly_at(at, code);
    return !error && code == pack_start_code;
}

std::error_code check_slots(const position_listing& listing, const image::reader& image,
                            std::uint64_t image_size, const std::string& position_name,
                            const std::string& image_name, std::vector<slot_problem>& problems) {
    const std::string advice = "; does " + position_name + " come from " + image_name + "?";
    const position_entries& entries = listing.entries;
    // The entries by start; a run writes them so, and then no order is made.
    bool rising = true;
    for (std::size_t i = 1; i < entries.size() && rising; ++i)
        rising = entries[i - 1].start <= entries[i].start;
    std::vector<std::uint32_t> by_start;
    if (!rising) {
        by_start.resize(entries.size());
        for (std::size_t i = 0; i < by_start.size(); ++i)
            by_start[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(by_start.begin(), by_start.end(), [&](std::uint32_t a, std::uint32_t b) {
            return entries[a].start < entries[b].start;
        });
    }
    // The earlier entry reaching furthest: after 0-8192 and 1024-1536 it stays 0-8192, so a slot
    // at 4096 is still reported as an overlap.
    std::optional<position_entry_view> previous;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::uint32_t index = rising ? static_cast<std::uint32_t>(k) : by_start[k];
        const position_entry_view e = entries[index];
        const std::string where = position_name + ":" + std::to_string(e.line);
        const std::string name(e.name);
        if (e.end > image_size) {
            problems.push_back({where,
                                name + ": the slot " + range_text(e.start, e.end) +
                                    " ends past the end of " + image_name + " (" +
                                    std::to_string(image_size) + " bytes)" + advice,
                                false, index});
            continue;
        }
        if (previous && e.start < previous->end) {
            problems.push_back({where,
                                name + ": the slot " + range_text(e.start, e.end) +
                                    " overlaps the slot of " + std::string(previous->name) +
                                    " (line " + std::to_string(previous->line) + ")" + advice,
                                false, index});
        }
        if (auto bad = image.unreadable_in(e.start, e.end)) {
            problems.push_back({where,
                                name + ": the slot " + range_text(e.start, e.end) + " touches " +
                                    *bad + ", which can't be read (a dump's unreadable sector)",
                                true, index});
            // An unreadable slot still counts for overlaps but skips the start-code check.
            if (!previous || e.end > previous->end) previous = e;
            continue;
        }
        std::error_code error;
        const bool holds = holds_pack_start_at(image, e.start, e.end, error);
        // A read failure ends the check at once, and the problems found so far are kept.
        if (error) return error;
        if (!holds) {
            problems.push_back({where,
                                name + ": " + image_name +
                                    " does not hold the pack start code 00 00 01 BA at " +
                                    std::to_string(e.start) + advice,
                                false, index});
        }
        if (!previous || e.end > previous->end) previous = e;
    }
    return {};
}

}  // namespace quibrel::mpeg
