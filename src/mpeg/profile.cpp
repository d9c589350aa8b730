/*
 * Builds a stream_profile in one pass over a program stream's packs and lists, in words, each way
 * two profiles differ. The first pack gives the version and mux rate, and every pack's size is
 * tallied to find the most common one. Each packet other than padding marks its id. Packets of the
 * first video id found feed the video reader until a sequence header is read, and every other
 * packet is hashed and counted. profile_differences compares field by field, giving the edited
 * stream's value first and the slot's second.
 */
#include "mpeg/profile.hpp"

#include "mpeg/program_stream.hpp"
#include "platform/content_hash.hpp"

namespace quibrel::mpeg {
namespace {

// The ids set in `a` but not in `b`, in ascending order, as hex text joined by commas. The result
// is empty when there are none, which the callers take as no difference.
std::string id_list(const std::array<bool, 256>& a, const std::array<bool, 256>& b) {
    std::string out;
    for (unsigned id = 0; id < 256; ++id) {
        if (!a[id] || b[id]) continue;
        char text[8];
        std::snprintf(text, sizeof text, "0x%02X", id);
        out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out;
}

std::string version_name(system_version v) {
    return v == system_version::mpeg1   ? "MPEG-1"
           : v == system_version::mpeg2 ? "MPEG-2"
                                        : "unknown";
}

}  // namespace

std::optional<stream_profile> profile_stream(const image::reader& f, std::uint64_t begin,
                                             std::uint64_t end, std::error_code& error) {
    stream_profile p;
    pack_reader reader(f, end, begin);
    video_reader video(false);
    std::optional<std::uint8_t> video_id;
    pack_sizes sizes;
    platform::content_hash kept;
    pack k;
    bool first = true;
    while (reader.next(k, error)) {
        if (first) {
            p.version = k.version;
            p.mux_rate = k.mux_rate;
            first = false;
        }
        sizes.add(k.bytes.size());
        for (const packet_view& v : k.packets) {
            if (v.id == padding_id) continue;
            p.ids[v.id] = true;
            // Only the first video id met counts as the video; a second video stream's packets are
            // hashed with the sound.
            if (!video_id && is_video_id(v.id)) video_id = v.id;
            const std::span<const std::uint8_t> packet(k.bytes.data() + v.at, v.length);
            if (video_id && v.id == *video_id) {
                // A video packet whose PES header won't parse, or one met after the sequence
                // header, is not fed, and it is still not hashed.
                if (auto h = parse_pes_header(packet); h && !video.sequence())
                    video.feed(packet.subspan(h->payload_at));
                continue;
            }
            kept.add(std::as_bytes(packet));
            ++p.kept_count;
        }
    }
    // A read failure or no pack at all gives no profile. A stream without video still gets one,
    // with no video facts.
    if (error || first) return std::nullopt;
    p.video = video.sequence();
    p.kept_hash = kept.value();
    p.pack_size = sizes.most_common();
    return p;
}

std::vector<std::string> profile_differences(const stream_profile& now,
                                             const stream_profile& edit) {
    std::vector<std::string> out;
    if (now.pack_size != edit.pack_size)
        out.push_back("its packs are " + std::to_string(edit.pack_size) + " bytes, the slot's " +
                      std::to_string(now.pack_size));
    if (now.version != edit.version)
        out.push_back("its pack headers are " + version_name(edit.version) + ", the slot's " +
                      version_name(now.version));
    if (now.mux_rate != edit.mux_rate)
        out.push_back("its mux rate is " + std::to_string(edit.mux_rate * 50 * 8 / 1000) +
                      " kbit/s, the slot's " + std::to_string(now.mux_rate * 50 * 8 / 1000) +
                      " kbit/s");
    if (const std::string added = id_list(edit.ids, now.ids); !added.empty())
        out.push_back("it has streams the slot's stream has not: " + added);
    if (const std::string lost = id_list(now.ids, edit.ids); !lost.empty())
        out.push_back("it lacks streams the slot's stream has: " + lost);
    // Video facts are compared only when both streams had a sequence header read.
    if (now.video && edit.video) {
        const sequence_facts& a = *now.video;
        const sequence_facts& b = *edit.video;
        if (a.mpeg2 != b.mpeg2)
            out.push_back(std::string("its video is ") + (b.mpeg2 ? "MPEG-2" : "MPEG-1") +
                          ", the slot's " + (a.mpeg2 ? "MPEG-2" : "MPEG-1"));
        if (a.width != b.width || a.height != b.height)
            out.push_back("its picture is " + std::to_string(b.width) + "x" +
                          std::to_string(b.height) + ", the slot's " + std::to_string(a.width) +
                          "x" + std::to_string(a.height));
        // The frame rates are compared as fractions by cross-multiplying in 64 bits, so 30000/1001
        // and 60000/2002 count as equal.
        if (std::uint64_t{a.rate_num} * b.rate_den != std::uint64_t{b.rate_num} * a.rate_den)
            out.push_back("its frame rate is " + frame_rate_text(b.rate_num, b.rate_den) +
                          ", the slot's " + frame_rate_text(a.rate_num, a.rate_den));
    }
    // A different count or a different hash of the non-video packets either one flags the sound as
    // changed.
    if (now.kept_count != edit.kept_count || now.kept_hash != edit.kept_hash)
        out.push_back(
            "the sound was re-cut: its packets other than video are not the slot's, "
            "byte for byte (quibrel-mux keeps them)");
    return out;
}

}  // namespace quibrel::mpeg
