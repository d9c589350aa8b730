#include "mpeg/budget.hpp"

#include <algorithm>
#include <cmath>

#include "mpeg/program_stream.hpp"
#include "mpeg/video_stream.hpp"

namespace quibrel::mpeg {
std::optional<std::uint32_t> video_buffer(const image::reader& f, std::uint64_t start,
                                          std::uint64_t end, std::error_code& error) {
    constexpr std::uint64_t first_packs = 256 * 1024;
    pack_reader reader(f, std::min(end, start + first_packs), start);
    pack p;
    std::optional<std::uint32_t> from_header, from_pes;
    std::optional<std::uint8_t> video_id;
    video_reader video(false);
    while (reader.next(p, error) && !video.sequence()) {
        if (p.system_header && !from_header)
            from_header = system_header_video_bound(
                p.bytes.subspan(p.system_header->at, p.system_header->length));
        for (const packet_view& v : p.packets) {
            if (!is_video_id(v.id) || (video_id && v.id != *video_id)) continue;
            video_id = v.id;
            auto h = parse_pes_header({p.bytes.data() + v.at, v.length});
            if (!h) continue;
            if (h->buffer_size && !from_pes) from_pes = h->buffer_size;
            video.feed(std::span<const std::uint8_t>(p.bytes.data() + v.at, v.length)
                           .subspan(h->payload_at));
        }
    }
    // The system layer's buffer, and never more than the video's own VBV
    // buffer, which an encoder's -bufsize sets.
    std::optional<std::uint32_t> size = from_pes ? from_pes : from_header;
    if (video.sequence() && video.sequence()->vbv_bytes > 0)
        size = size ? std::min(*size, video.sequence()->vbv_bytes) : video.sequence()->vbv_bytes;
    return size;
}

std::optional<video_budget> picture_budget(const image::reader& f, std::uint64_t start,
                                           std::uint64_t end, std::uint64_t room, double duration,
                                           std::error_code& error) {
    if (!(duration > 0)) return std::nullopt;
    pack_reader reader(f, end, start);
    pack p;
    pack_sizes sizes;
    std::optional<std::uint8_t> video_id;
    system_version version = system_version::unknown;
    std::uint32_t mux_rate = 0;
    std::size_t system_header = 0;
    // What the kept packets take in a new stream: packs without video
    // whole; a packet that shared its pack with video, a pack of its own
    // (counted once the pack size is known).
    std::uint64_t whole_packs = 0;
    std::vector<std::size_t> own;  // packets that get a pack of their own
    bool first = true;
    while (reader.next(p, error)) {
        if (first) {
            version = p.version;
            mux_rate = p.mux_rate;
            first = false;
        }
        sizes.add(p.bytes.size());
        if (p.system_header && system_header == 0) system_header = p.system_header->length;
        const bool video =
            std::any_of(p.packets.begin(), p.packets.end(), [&](const packet_view& v) {
                if (!video_id && is_video_id(v.id)) video_id = v.id;
                return video_id && v.id == *video_id;
            });
        if (!video) {
            whole_packs += p.bytes.size();
            continue;
        }
        for (const packet_view& v : p.packets)
            if (v.id != *video_id && v.id != padding_id) own.push_back(v.length);
    }
    if (error || first || !video_id || mux_rate == 0) return std::nullopt;
    const std::size_t pack_size = sizes.most_common();
    const std::size_t header =
        pack_header_length(version) + (version == system_version::mpeg2 ? 7 : 0);
    std::uint64_t kept = whole_packs;
    for (std::size_t length : own) kept += std::max(pack_size, header + length);
    // The least a video pack carries: its header with both stamps and the
    // buffer size, and the most stuffing the mux puts in.
    pes_layout worst;
    worst.mpeg2 = version == system_version::mpeg2;
    worst.pts = 0;
    worst.dts = 0;
    worst.buffer_size = 1;
    const std::size_t overhead = header + pes_header_length(worst) + 10 + 5;
    if (pack_size <= overhead) return std::nullopt;
    const double payload = static_cast<double>(pack_size - overhead);
    auto kbits_for = [&](double bytes) {
        // The packs left for video, less one for the last packet's gap and
        // one for the system header.
        const double packs = std::floor((bytes - static_cast<double>(kept) - 4 -
                                         static_cast<double>(system_header)) /
                                        static_cast<double>(pack_size)) -
                             1;
        return std::max(0.0, packs * payload * 8 / duration / 1000);
    };
    const double by_room = kbits_for(static_cast<double>(room));
    const double by_rate = kbits_for(static_cast<double>(mux_rate) * 50 * duration);
    if (by_room <= by_rate) return video_budget{std::floor(by_room * 10) / 10, "room"};
    return video_budget{std::floor(by_rate * 10) / 10, "mux_rate"};
}

}  // namespace quibrel::mpeg
