// ORIGINAL's survey: its packs read in order, its system layer's facts,
// the units OUT keeps byte for byte, and what can't be kept refused.
#include "muxing/parts.hpp"

namespace quibrel::mux::parts {
namespace {

// Where a well-formed pack header starts inside a packet's bytes, if one
// does: a packet whose length ran over the packs after it.
std::optional<std::size_t> pack_header_inside(std::span<const std::uint8_t> packet) {
    for (std::size_t k = 6; k + 14 <= packet.size(); ++k) {
        const std::uint8_t* b = packet.data() + k;
        if (b[2] != 1 || b[0] != 0 || b[1] != 0 || b[3] != mpeg::pack_code) continue;
        const bool mpeg2 =
            (b[4] & 0xC4) == 0x44 && (b[6] & 4) && (b[8] & 4) && (b[9] & 1) && (b[12] & 3) == 3;
        const bool mpeg1 =
            (b[4] & 0xF1) == 0x21 && (b[6] & 1) && (b[8] & 1) && (b[9] & 0x80) && (b[11] & 1);
        if (mpeg2 || mpeg1) return k;
    }
    return std::nullopt;
}

}  // namespace

// ORIGINAL is read by its own lengths: every packet is copied by the length
// it gives. A pack header or a packet length that is wrong leaves bytes
// after a pack's last packet that are not its zero tail, or makes a packet
// run over the packs after it; either way some packets would be lost.
void check_lengths(const mpeg::pack& p, const std::string& name) {
    const std::string advice =
        ": ORIGINAL can't be read whole by its own lengths, and OUT would lose what it holds "
        "there. Extract it again, or mend it";
    for (std::size_t k = p.tail_at; k < p.bytes.size(); ++k)
        if (p.bytes[k] != 0)
            refuse(name, "is damaged at byte " + std::to_string(p.offset + k) +
                             ", which no packet of the pack at byte " + std::to_string(p.offset) +
                             " holds (a wrong pack header or packet length?)" + advice);
    for (const mpeg::packet_view& v : p.packets)
        if (auto inside = pack_header_inside(p.bytes.subspan(v.at, v.length)))
            refuse(name, "is damaged at byte " + std::to_string(p.offset + v.at) +
                             ": the packet there runs over the pack at byte " +
                             std::to_string(p.offset + v.at + *inside) +
                             " (a wrong packet length?)" + advice);
}

original_facts survey_original(platform::file& f, std::uint64_t size, const std::string& name) {
    original_facts o;
    mpeg::pack_reader reader(f, size);
    mpeg::video_reader video(false);
    mpeg::pack_sizes sizes;
    mpeg::pack p;
    std::error_code error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> window;  // clock, bytes before the pack
    std::uint64_t bytes_before = 0;
    std::uint64_t video_packets = 0;
    bool first = true;
    bool last_whole = false;
    struct tail {
        std::uint64_t offset;
        std::size_t own, size;  // the pack's end by its lengths, and with its tail
    };
    std::vector<tail> video_tails;
    while (reader.next(p, error)) {
        if (platform::interrupted())
            refuse(name, "interrupted", std::make_error_code(std::errc::interrupted));
        if (first) {
            o.version = p.version;
            o.mux_rate = p.mux_rate;
            o.first_scr = p.scr;
            first = false;
        } else if (p.version != o.version) {
            refuse(name, "mixes MPEG-1 and MPEG-2 pack headers (at byte " +
                             std::to_string(p.offset) + ")");
        }
        check_lengths(p, name);
        sizes.add(p.bytes.size());
        // The rate the clocks show, over 32 packs at a time: a clock rounded
        // to 90 kHz makes any one pair of packs look faster than it is.
        window.push_back({p.scr, bytes_before});
        if (window.size() > 33) window.erase(window.begin());
        if (window.size() > 1 && p.scr > window.front().first)
            o.rate_by_scr = std::max(
                o.rate_by_scr, static_cast<double>(bytes_before - window.front().second) *
                                   clock_hz / static_cast<double>(p.scr - window.front().first));
        bytes_before += p.bytes.size();
        if (p.system_header && o.system_header.empty())
            o.system_header.assign(p.bytes.begin() + p.system_header->at,
                                   p.bytes.begin() + p.system_header->at + p.system_header->length);
        if (!o.video_id)
            for (const mpeg::packet_view& v : p.packets)
                if (mpeg::is_video_id(v.id)) {
                    o.video_id = v.id;
                    break;
                }
        const bool has_video = o.video_id && std::any_of(p.packets.begin(), p.packets.end(),
                                                         [&](const mpeg::packet_view& v) {
                                                             return v.id == *o.video_id;
                                                         });
        if (!has_video)
            o.units.push_back({p.offset, static_cast<std::uint32_t>(p.bytes.size()), true, p.scr});
        else if (p.tail_at < p.bytes.size())
            video_tails.push_back({p.offset, p.tail_at, p.bytes.size()});
        last_whole = !has_video;
        for (const mpeg::packet_view& v : p.packets) {
            if (v.id == mpeg::padding_id) continue;
            if (has_video && v.id != *o.video_id)
                o.units.push_back(
                    {p.offset + v.at, static_cast<std::uint32_t>(v.length), false, p.scr});
            if (o.video_id && v.id == *o.video_id) {
                const std::span<const std::uint8_t> packet(p.bytes.data() + v.at, v.length);
                std::optional<mpeg::pes_header> h = mpeg::parse_pes_header(packet);
                if (!h)
                    refuse(name, "holds a broken video packet at byte " +
                                     std::to_string(p.offset + v.at));
                if (video_packets == 0) {
                    o.mpeg2_pes = h->mpeg2;
                    o.pes_flags = h->flags;
                    o.buffer_in_first_pes = h->buffer_size.has_value();
                    if (h->buffer_size) o.buffer_size = h->buffer_size;
                } else if (video_packets == 1) {
                    o.buffer_in_every_pes = h->buffer_size.has_value();
                }
                ++video_packets;
                if (h->pts &&
                    (!o.smallest_pts || mpeg::stamp_difference(*o.smallest_pts, *h->pts) < 0))
                    o.smallest_pts = h->pts;
                video.feed(packet.subspan(h->payload_at));
                continue;
            }
            ++o.kept;
            if (v.id == 0xBF) o.nav = true;
        }
    }
    if (error) refuse(name, "cannot read it", error);
    if (first) refuse(name, "is not an MPEG program stream: it does not begin with a pack header");
    if (!reader.problem().empty())
        refuse(name, "is not a whole program stream: " + reader.problem());
    if (!o.video_id) refuse(name, "holds no video stream");
    video.finish();
    o.sequence = video.sequence();
    o.pictures = video.picture_count();
    if (!o.sequence) refuse(name, "its video stream holds no sequence header");
    if (!o.buffer_size)
        o.buffer_size = mpeg::system_header_video_bound(o.system_header, o.video_id);
    if (!o.buffer_size) o.buffer_size = o.sequence->vbv_bytes;  // no system layer bound: the VBV
    o.pack_size = sizes.most_common();
    // A video pack's tail within its sector goes with the pack, which is
    // made again whole; what runs past the sector is a block of its own.
    for (const tail& t : video_tails) {
        const std::size_t sector = std::max(t.own, o.pack_size);
        if (t.size > sector) o.zero_blocks.emplace_back(t.offset + sector, t.size - sector);
    }
    o.short_last = last_whole && !o.units.empty() && o.units.back().length < o.pack_size;
    return o;
}

}  // namespace quibrel::mux::parts
