// The new video's time stamps, from the first picture's and the fields each
// picture is shown for.
#include "muxing/parts.hpp"

namespace quibrel::mux::parts {

// The first displayed picture gets `first_pts`; the others follow from
// the frame rate, the display order (GOP, temporal_reference) and
// repeat_first_field. An I- or P-picture is decoded when the previous one
// is shown, the first one frame before its own time; a B-picture when it
// is shown; with low_delay, every picture when it is shown.
stamps stamp(const new_video& v, std::uint64_t first_pts, const std::string& name) {
    const std::size_t n = v.pictures.size();
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = v.pictures[a];
        const auto& y = v.pictures[b];
        return x.gop != y.gop ? x.gop < y.gop : x.temporal_reference < y.temporal_reference;
    });
    // Pictures shown before the first I-picture: leading B-pictures of the
    // first GOP.
    for (std::size_t k = 0; k < n && order[k] != 0; ++k)
        refuse(name, "shows picture " + std::to_string(order[k]) + " before its first I-picture");
    const std::uint64_t num = v.sequence.rate_num, den = v.sequence.rate_den;
    if (num == 0) refuse(name, "has an unknown frame rate");
    stamps s;
    s.pts.assign(n, 0);
    s.dts.assign(n, 0);
    std::uint64_t fields = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& p = v.pictures[order[k]];
        s.pts[order[k]] = first_pts + fields * den * 90000 / (2 * num);
        fields +=
            mpeg::fields_shown(v.sequence.progressive, p.repeat_first_field, p.top_field_first);
    }
    const std::uint64_t frame = den * 90000 / num;
    std::optional<std::uint64_t> last_anchor;
    for (std::size_t k = 0; k < n; ++k) {
        const auto& p = v.pictures[k];
        if (v.sequence.low_delay || p.type == 3) {
            s.dts[k] = s.pts[k];
        } else {
            s.dts[k] = last_anchor ? *last_anchor : s.pts[k] - frame;
            last_anchor = s.pts[k];
        }
    }
    return s;
}

}  // namespace quibrel::mux::parts
