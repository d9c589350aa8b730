// Whether a position file's slots fit an image: every slot lies inside it,
// no two overlap, and each still begins with the pack start code.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "platform/file.hpp"
#include "posfile/reader.hpp"

namespace quibrel::mpeg {

// One slot that does not fit: the position file's line ("image.pos:7") and
// what is wrong.
struct slot_problem {
    std::string where;
    std::string what;
};

// Checks every entry of `listing` against the image. `position_name` and
// `image_name` name the two files in the messages, each of which asks
// whether the position file comes from that image. A read failure of the
// image is returned.
std::error_code check_slots(const position_listing& listing, platform::file& image,
                            std::uint64_t image_size, const std::string& position_name,
                            const std::string& image_name, std::vector<slot_problem>& problems);

// True when the pack start code stands at `at`, inside the first `limit`
// bytes of `f`; a read failure is put in `error`.
bool holds_pack_start_at(platform::file& f, std::uint64_t at, std::uint64_t limit,
                         std::error_code& error);

}  // namespace quibrel::mpeg
