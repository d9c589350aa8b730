// Fuzz target for the position file's reader. Whatever the text, the reader
// ends without a crash, every entry it gives is consistent (size = end -
// start, a name without blanks, one entry per name), and the entries, written
// back by the writer's formatter and read again, come back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "posfile/format.hpp"
#include "posfile/reader.hpp"

using namespace quibrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    position_listing listing = parse_position_text(text);

    std::set<std::string> names;
    std::string rewritten = format_position_header("fuzz", "\r\n");
    for (const auto& e : listing.entries) {
        if (e.end < e.start || e.name.empty() || e.line == 0) std::abort();
        if (e.name.find_first_of(" \t\n") != std::string_view::npos) std::abort();
        if (!names.insert(std::string(e.name)).second) std::abort();
        rewritten += format_position_entry(e.name, e.start, e.end, "\r\n");
    }
    for (const auto& p : listing.problems) {
        if (p.line == 0 || p.what.empty()) std::abort();
    }
    position_listing again = parse_position_text(rewritten);
    if (!again.problems.empty() || again.entries.size() != listing.entries.size()) std::abort();
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
        const auto a = again.entries[i];
        const auto b = listing.entries[i];
        if (a.name != b.name || a.start != b.start || a.end != b.end) std::abort();
    }
    return 0;
}
