// Swapping a movie's picture while keeping its sound: a new program stream
// in the frame of the original one (its pack size, pack header kind, mux
// rate, system header and video buffer), with every packet of the original
// that is neither video nor padding kept byte for byte, and the new video's
// pictures repacketized with their time stamps, scheduled so that the video
// buffer never overflows and every picture arrives by its decoding time.
// Both inputs are read front to back; nothing of either is held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quibrel::mux {

struct request {
    std::string original;  // a stream as quibrel extracted it
    std::string newvideo;  // a video elementary stream, or a program stream
    std::string out;
    bool dry_run = false;
    bool force = false;                          // go on past another format or picture count
    std::optional<std::uint64_t> mux_rate_bits;  // bits a second
};

// A refusal or a failure: what it is about, why, and the system's reason.
struct problem {
    std::string subject;
    std::string what;
    std::error_code cause = {};
    // What the user of quibrel-mux may do about it, apart: a caller that
    // made NEWVIDEO itself gives its own.
    std::string advice;
};

// A warning: what it is about, for a caller to keep or leave, and its text.
struct warning {
    enum class kind {
        other_version,     // another MPEG version (--force)
        other_format,      // another size, frame rate, ... (--force)
        picture_count,     // another number of pictures
        larger_buffer,     // NEWVIDEO's VBV is larger than ORIGINAL's
        aspect,            // another aspect ratio code
        chroma,            // another chroma format
        scan,              // progressive against interlaced
        profile,           // another profile and level
        nav_packs,         // NAV packs kept whose pointers no longer match
        mux_rate,          // the mux rate field against the clocks
        larger_than_slot,  // OUT is larger than ORIGINAL's slot
    };
    kind what;
    std::string text;
};

struct outcome {
    std::uint64_t original_pictures = 0;
    std::uint64_t new_pictures = 0;
    std::uint64_t out_size = 0;
    std::uint64_t kept_packets = 0;
    std::uint64_t video_packs = 0;
    double largest_lateness = 0;   // seconds: of a kept packet, against the original
    double mux_rate = 0;           // bytes a second, as used
    std::uint64_t kept_bytes = 0;  // of ORIGINAL's kept packs and packets
    std::size_t pack_size = 0;     // ORIGINAL's most common
    double video_lead = 0;         // seconds from ORIGINAL's first clock to its video's first PTS
    std::vector<warning> warnings;
};

// Makes every check, then writes OUT (not with dry_run). False, with the
// refusal or failure in `failure`, when OUT is not (or would not be) written.
bool mux(const request& req, outcome& result, problem& failure);

}  // namespace quibrel::mux
