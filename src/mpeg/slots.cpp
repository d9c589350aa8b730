#include "mpeg/slots.hpp"

#include <algorithm>

#include "mpeg/group_search.hpp"

namespace quibrel::mpeg {
namespace {

std::string range_text(std::uint64_t start, std::uint64_t end) {
    return std::to_string(start) + "-" + std::to_string(end);
}

}  // namespace

bool holds_pack_start_at(platform::file& f, std::uint64_t at, std::uint64_t limit,
                         std::error_code& error) {
    group code{};
    if (at > limit || limit - at < 4) return false;
    error = f.read_exactly_at(at, code);
    return !error && code == pack_start_code;
}

std::error_code check_slots(const position_listing& listing, platform::file& image,
                            std::uint64_t image_size, const std::string& position_name,
                            const std::string& image_name, std::vector<slot_problem>& problems) {
    const std::string advice = "; does " + position_name + " come from " + image_name + "?";
    std::vector<const position_entry*> by_start;
    for (const auto& e : listing.entries) by_start.push_back(&e);
    std::sort(by_start.begin(), by_start.end(),
              [](const position_entry* a, const position_entry* b) { return a->start < b->start; });
    const position_entry* previous = nullptr;
    for (const position_entry* e : by_start) {
        const std::string where = position_name + ":" + std::to_string(e->line);
        if (e->end > image_size) {
            problems.push_back({where, e->name + ": the slot " + range_text(e->start, e->end) +
                                           " ends past the end of " + image_name + " (" +
                                           std::to_string(image_size) + " bytes)" + advice});
            continue;
        }
        if (previous != nullptr && e->start < previous->end) {
            problems.push_back({where, e->name + ": the slot " + range_text(e->start, e->end) +
                                           " overlaps the slot of " + previous->name + " (line " +
                                           std::to_string(previous->line) + ")" + advice});
        }
        std::error_code error;
        const bool holds = holds_pack_start_at(image, e->start, e->end, error);
        if (error) return error;
        if (!holds) {
            problems.push_back({where, e->name + ": " + image_name +
                                           " does not hold the pack start code 00 00 01 BA at " +
                                           std::to_string(e->start) + advice});
        }
        if (previous == nullptr || e->end > previous->end) previous = e;
    }
    return {};
}

}  // namespace quibrel::mpeg
