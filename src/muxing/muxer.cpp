/*
 * Runs the whole mux behind one call. It opens both inputs and makes sure OUT is neither of them,
 * surveys ORIGINAL and the new video, and turns their differences into warnings or refusals. It
 * then picks the mux rate, stamps the new pictures, and has write_out schedule and write into a
 * temporary file beside OUT, which is committed under OUT's final name. Every refusal below is a
 * thrown `refused`, caught once at the end of mux() and turned into `failure`. A dry run takes the
 * same path but creates no file.
 */
#include "muxing/muxer.hpp"

#include "muxing/parts.hpp"

namespace quibrel::mux {

using namespace parts;

namespace {

// An input opened once, with its size and identity read from that same handle so that OUT can be
// compared with it before anything is written.
struct opened {
    platform::file file;
    std::uint64_t size = 0;
    platform::file_identity identity;
};

// Refuses a name that cannot be opened, and a directory or file whose size or identity the
// platform cannot give; only after that are both optionals present and dereferenced.
opened open_input(const std::string& name) {
    opened o;
    std::error_code error;
    o.file = platform::file::open_stored(name, error);
    if (error) refuse(name, "cannot open it", error);
    std::optional<std::uint64_t> size;
    std::optional<platform::file_identity> id;
    if (!o.file.is_directory()) {
        size = o.file.size();
        id = o.file.identity();
    }
    if (!size || !id) refuse(name, "cannot read it as a file of known size");
    o.size = *size;
    o.identity = *id;
    return o;
}

// True only when the file has at least 4 bytes and its last four read back as 00 00 01 and the end
// code; a failed read (a nonzero error code) counts as no end code.
bool ends_in_end_code(platform::file& f, std::uint64_t size) {
    std::uint8_t last[4] = {};
    return size >= 4 && !f.read_exactly_at(size - 4, std::as_writable_bytes(std::span(last))) &&
           last[0] == 0 && last[1] == 0 && last[2] == 1 && last[3] == mpeg::end_code;
}

// Where directory_part gives "dir/" for "dir/movie.mpg", this gives
// "dir/.movie.mpg.quibrel-mux.tmp": a dot-prefixed name in OUT's own directory.
std::string temporary_name(const std::string& out) {
    const std::string dir = platform::directory_part(out);
    return dir + "." + out.substr(dir.size()) + ".quibrel-mux.tmp";
}

// Needs o.sequence set, which survey_original ensures by refusing a video without a sequence
// header. Differences of format are gathered first, then each one refuses without --force or
// becomes a warning with it; the lesser ones (buffer, aspect, chroma, scan, profile, NAV) are
// always only warnings.
void compare(const original_facts& o, const new_video& v, const request& req, outcome& result) {
    const mpeg::sequence_facts& a = *o.sequence;
    const mpeg::sequence_facts& b = v.sequence;
    std::vector<std::string> differences;
    // Cross-multiplied in 64 bits, so rates written differently, such as 30000/1001 and
    // 60000/2002, compare equal and the products cannot overflow.
    if (a.rate_num * std::uint64_t{b.rate_den} != b.rate_num * std::uint64_t{a.rate_den})
        differences.push_back("its frame rate is " + rate_text(b.rate_num, b.rate_den) +
                              ", the original's " + rate_text(a.rate_num, a.rate_den));
    if (a.width != b.width || a.height != b.height)
        differences.push_back("its picture is " + std::to_string(b.width) + "x" +
                              std::to_string(b.height) + ", the original's " +
                              std::to_string(a.width) + "x" + std::to_string(a.height));
    // Another MPEG version is the encoder's choice to make again, not one
    // for --force.
    if (a.mpeg2 != b.mpeg2) {
        const std::string d = std::string("it is ") + (b.mpeg2 ? "MPEG-2" : "MPEG-1") +
                              " video, the original " + (a.mpeg2 ? "MPEG-2" : "MPEG-1");
        const char* codec = a.mpeg2 ? "mpeg2video" : "mpeg1video";
        // A version difference refuses before the other differences are looked at, and names the
        // ffmpeg codec of the original's version.
        if (!req.force)
            refuse(req.newvideo, d + ": encode it with ffmpeg -c:v " + codec + " -f " + codec);
        result.warnings.push_back({warning::kind::other_version, req.newvideo + ": warning: " + d});
    }
    const std::uint64_t n = v.pictures.size();
    // Absolute difference without unsigned wraparound: 103 pictures against 100 give 3, only a
    // warning; 104 give 4, a difference that needs --force.
    const std::uint64_t diff = n > o.pictures ? n - o.pictures : o.pictures - n;
    const std::string count =
        "it has " + std::to_string(n) + " pictures, the original " + std::to_string(o.pictures);
    if (diff > 3) differences.push_back(count);
    for (const std::string& d : differences) {
        if (!req.force) refuse(req.newvideo, d + " (--force muxes it all the same)");
        // The kind is told by the text alone: only the picture count's text begins with "it has ".
        result.warnings.push_back({d.rfind("it has ", 0) == 0 ? warning::kind::picture_count
                                                              : warning::kind::other_format,
                                   req.newvideo + ": warning: " + d});
    }
    if (diff >= 1 && diff <= 3)
        result.warnings.push_back(
            {warning::kind::picture_count, req.newvideo + ": warning: " + count});
    // The advice turns the original's VBV bytes into bits for -bufsize: 229376 bytes give 1835008.
    if (b.vbv_bytes > a.vbv_bytes)
        result.warnings.push_back({warning::kind::larger_buffer,
                                   req.newvideo + ": warning: its VBV buffer (" +
                                       std::to_string(b.vbv_bytes) +
                                       " bytes) is larger than the "
                                       "original's (" +
                                       std::to_string(a.vbv_bytes) + "): give ffmpeg -bufsize " +
                                       std::to_string(a.vbv_bytes * 8)});
    if (a.aspect != b.aspect)
        result.warnings.push_back(
            {warning::kind::aspect, req.newvideo + ": warning: its aspect ratio code is " +
                                        std::to_string(b.aspect) + ", the original's " +
                                        std::to_string(a.aspect)});
    if (a.chroma_format != b.chroma_format)
        result.warnings.push_back(
            {warning::kind::chroma,
             req.newvideo + ": warning: its chroma format differs from the original's"});
    if (a.progressive != b.progressive)
        result.warnings.push_back(
            {warning::kind::scan,
             req.newvideo + ": warning: it is " + (b.progressive ? "progressive" : "interlaced") +
                 ", the original " + (a.progressive ? "progressive" : "interlaced")});
    if (a.profile_level != b.profile_level)
        result.warnings.push_back(
            {warning::kind::profile,
             req.newvideo + ": warning: its profile and level differ from the original's"});
    if (o.nav)
        result.warnings.push_back(
            {warning::kind::nav_packs,
             req.original + ": warning: its NAV packs (0xBF) are kept byte for "
                            "byte; their sector pointers no longer match the new video"});
}

}  // namespace

bool mux(const request& req, outcome& result, problem& failure) {
    try {
        opened original = open_input(req.original);
        opened newvideo = open_input(req.newvideo);
        // Checked only where OUT already exists: by file identity rather than name, so another
        // spelling of an input is caught too.
        if (auto out_id = platform::identity_of(req.out)) {
            if (*out_id == original.identity) refuse(req.out, "is " + req.original + " itself");
            if (*out_id == newvideo.identity) refuse(req.out, "is " + req.newvideo + " itself");
            if (platform::kind_of(req.out) != platform::file_kind::regular)
                refuse(req.out, "is not a regular file");
        }
        const original_facts o = survey_original(original.file, original.size, req.original);
        const new_video v = survey_new(newvideo.file, newvideo.size, req.newvideo);
        result.original_pictures = o.pictures;
        result.new_pictures = v.pictures.size();
        compare(o, v, req, result);

        // The mux rate: the option's, else the original's field, unless
        // it is 0 or the clocks show a faster one.
        double rate = static_cast<double>(o.mux_rate) * 50;
        if (req.mux_rate_bits) {
            rate = static_cast<double>(*req.mux_rate_bits) / 8;
        } else if (o.mux_rate == 0 || o.rate_by_scr > rate * 1.01) {
            if (o.rate_by_scr <= 0)
                refuse(req.original, "gives no mux rate and its clocks show none");
            result.warnings.push_back(
                {warning::kind::mux_rate,
                 req.original + ": warning: its mux rate field says " +
                     std::to_string(o.mux_rate * 50 * 8 / 1000) + " kbit/s, its clocks show " +
                     std::to_string(static_cast<std::uint64_t>(o.rate_by_scr * 8 / 1000)) +
                     " kbit/s: that is used"});
            rate = std::ceil(o.rate_by_scr / 50) * 50;
        }
        result.mux_rate = rate;
        result.pack_size = o.pack_size;
        // A PTS counts 90 kHz and an SCR 27 MHz, so the PTS is multiplied by 300 first; video that
        // starts at or before the first clock leaves the lead at 0.
        if (o.smallest_pts && *o.smallest_pts * 300 > o.first_scr)
            result.video_lead = static_cast<double>(*o.smallest_pts * 300 - o.first_scr) / clock_hz;
        for (const kept_ref& u : o.units) result.kept_bytes += u.length;
        // Without any video PTS in ORIGINAL, the first picture is shown half a second (45000 ticks
        // at 90 kHz) after the first clock.
        const std::uint64_t first_pts =
            o.smallest_pts ? *o.smallest_pts : o.first_scr / 300 + 90000 / 2;
        const stamps s = stamp(v, first_pts, req.newvideo);

        // A dry run makes every check on the whole schedule and writes nothing.
        std::optional<platform::partial_output> out;
        const std::string target = platform::final_name(req.out);
        // For a dry run `out` stays empty and write_out receives nullptr.
        if (!req.dry_run) {
            std::error_code error;
            platform::file f = platform::file::create_over_leftover(temporary_name(target), error);
            if (error) refuse(req.out, "cannot create a file beside it", error);
            out.emplace(std::move(f), temporary_name(target));
        }
        write_out(req, o, v, s, rate, original.file, newvideo.file, newvideo.size,
                  out ? &*out : nullptr, result);
        // A slot holds ORIGINAL's bytes; more fit only where its file on the
        // disc has room after it, which quibrel-insert checks much later. OUT
        // always ends in the end code, which an ORIGINAL without one is
        // given when it goes back.
        const std::uint64_t slot =
            original.size + (ends_in_end_code(original.file, original.size) ? 0 : 4);
        if (result.out_size > slot)
            result.warnings.push_back(
                {warning::kind::larger_than_slot,
                 req.out + ": warning: it is " + std::to_string(result.out_size) + " bytes, " +
                     std::to_string(result.out_size - slot) + " more than " + req.original +
                     " holds (" + std::to_string(slot) +
                     " bytes, its end code counted): it fits only a slot whose file has that room "
                     "(quibrel-info's room). Encode again with ffmpeg's two passes (-pass 1, then "
                     "-pass 2), or at a lower -b:v"});
        if (out) {
            bool renamed = false;
            // `renamed` tells a failure after the rename, with the data already under OUT's name,
            // from one before it.
            if (std::error_code e = out->commit_as(target, renamed))
                refuse(
                    req.out,
                    renamed ? "was written, but cannot be flushed to the disk" : "cannot write it",
                    e);
        }
        return true;
    } catch (const refused& r) {
        failure = r.p;
        return false;
    }
}

}  // namespace quibrel::mux
