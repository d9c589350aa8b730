// Whether a position file's slots fit an image: every slot lies inside it,
// no two overlap, and each still begins with the pack start code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "image/reader.hpp"
#include "mpeg/group_search.hpp"
#include "posfile/reader.hpp"

namespace quibrel::mpeg {

// One slot that does not fit: the position file's line ("image.pos:7") and
// what is wrong.
struct slot_problem {
    std::string where;
    std::string what;
    // The slot touches bytes that can't be read (a raw image's bad sector):
    // the position file may well come from the image, and the other slots
    // stand.
    bool unreadable = false;
    std::uint32_t entry = 0;  // the entry's index in the listing
};

// Checks every entry of `listing` against the image. `position_name` and
// `image_name` name the two files in the messages, each of which asks
// whether the position file comes from that image. A read failure of the
// image is returned.
std::error_code check_slots(const position_listing& listing, const image::reader& image,
                            std::uint64_t image_size, const std::string& position_name,
                            const std::string& image_name, std::vector<slot_problem>& problems);

// True when the pack start code stands at `at`, inside the first `limit`
// bytes of `f`; a read failure is put in `error`.
bool holds_pack_start_at(const image::reader& f, std::uint64_t at, std::uint64_t limit,
                         std::error_code& error);

// Whether a slot ends where its stream ends, learnt as its bytes go by:
// read from its start, its stream's first program end code on a group,
// followed only by zero bytes up to the slot's end, closes it.
struct slot_shape {
    std::optional<std::uint64_t> end_code;    // where that end code lies
    std::optional<std::uint64_t> data_after;  // the first other byte after it

    // `bytes` lie at `at` in the image, a whole number of groups from the
    // slot's start.
    void feed(const std::byte* bytes, std::size_t n, std::uint64_t at) {
        std::size_t from = 0;
        if (!end_code) {
            const std::size_t whole = n & ~std::size_t{3};
            const std::size_t hit = find_group(bytes, whole, as_word(program_end_code));
            if (hit == whole) return;
            end_code = at + hit;
            from = hit + 4;
        }
        if (data_after) return;
        for (std::size_t k = from; k < n; ++k) {
            if (bytes[k] != std::byte{0}) {
                data_after = at + k;
                return;
            }
        }
    }
    // One stream, its end code, and zeros only after it.
    bool holds_one_stream() const { return end_code && !data_after; }
    // Why the slot does not close; a slot without an end code closes too
    // where it runs to the image's end (a stream cut short), or where it is
    // a file of the disc, whole (`whole_file`: a movie written without one).
    std::optional<std::string> problem(std::uint64_t slot_end, std::uint64_t image_size,
                                       bool whole_file = false) const {
        if (end_code && data_after)
            return "other data follows its stream's end code (at " + std::to_string(*end_code) +
                   ") from byte " + std::to_string(*data_after);
        if (!end_code && slot_end != image_size && !whole_file)
            return std::string("its stream has no program end code before the slot's end");
        return std::nullopt;
    }
};

}  // namespace quibrel::mpeg
