#include "mpeg/video_stream.hpp"

#include "mpeg/group_search.hpp"
#include "mpeg/system_layer.hpp"

#include <algorithm>
#include <cstring>

namespace quibrel::mpeg {
namespace {

constexpr std::uint8_t picture_code = 0x00;
constexpr std::uint8_t sequence_code = 0xB3;
constexpr std::uint8_t extension_code = 0xB5;
constexpr std::uint8_t gop_code = 0xB8;

}  // namespace

void video_reader::on_code(std::uint8_t code, std::uint64_t at) {
    any_code_ = true;
    header_want_ = 0;
    header_have_ = 0;
    header_code_ = code;
    switch (code) {
        case sequence_code:
            if (!pending_au_) pending_au_ = at;
            header_want_ = 8;
            break;
        case gop_code:
            ++gops_;
            if (!pending_au_) pending_au_ = at;
            break;
        case picture_code:
            if (picture_open_ && keep_) pictures_.push_back(last_);
            last_ = picture_facts{};
            last_.start = at;
            last_.au_start = pending_au_.value_or(at);
            last_.gop = gops_;
            pending_au_.reset();
            picture_open_ = true;
            ++count_;
            header_want_ = 2;
            break;
        case extension_code:
            header_want_ = 6;
            break;
        default:
            break;
    }
}

void video_reader::on_header(const std::uint8_t* h) {
    switch (header_code_) {
        case picture_code:
            last_.temporal_reference = (unsigned{h[0]} << 2) | (h[1] >> 6);
            last_.type = (h[1] >> 3) & 7u;
            break;
        case sequence_code: {
            if (sequence_) break;
            sequence_facts f;
            f.width = (unsigned{h[0]} << 4) | (h[1] >> 4);
            f.height = ((h[1] & 0x0Fu) << 8) | h[2];
            f.aspect = h[3] >> 4;
            f.rate_code = h[3] & 0x0Fu;
            frame_rate_of(f.rate_code, f.rate_num, f.rate_den);
            f.vbv_bytes = (((h[6] & 0x1Fu) << 5) | (h[7] >> 3)) * 2048u;
            sequence_ = f;
            sequence_ext_pending_ = true;
            break;
        }
        case extension_code: {
            const unsigned id = h[0] >> 4;
            if (id == 1 && sequence_ && sequence_ext_pending_) {
                sequence_ext_pending_ = false;
                sequence_facts& f = *sequence_;
                f.mpeg2 = true;
                f.profile_level = ((h[0] & 0x0Fu) << 4) | (h[1] >> 4);
                f.progressive = ((h[1] >> 3) & 1u) != 0;
                f.chroma_format = (h[1] >> 1) & 3u;
                f.width += (((h[1] & 1u) << 1) | (h[2] >> 7)) << 12;
                f.height += ((h[2] >> 5) & 3u) << 12;
                f.vbv_bytes += std::uint32_t{h[4]} * 1024u * 2048u;
                f.low_delay = (h[5] >> 7) != 0;
                f.rate_num *= ((h[5] >> 5) & 3u) + 1;
                f.rate_den *= (h[5] & 0x1Fu) + 1;
            } else if (id == 8 && picture_open_) {
                last_.structure = h[2] & 3u;
                last_.top_field_first = (h[3] >> 7) != 0;
                last_.repeat_first_field = ((h[3] >> 1) & 1u) != 0;
            }
            break;
        }
        default:
            break;
    }
}

// The stream is read as if byte by byte: a start code prefix 00 00 01 is
// found wherever it lies, but never with a code byte (the byte after a
// prefix) as one of its zeros; the code byte is handed to on_code; and the
// bytes after it are gathered as its header, which a later code met before
// the header is whole cuts short. Headers and the bytes at a piece's edge
// are taken one at a time; elsewhere the prefixes are searched for, which
// gives the same answer however the stream is cut into pieces.
void video_reader::take_byte(std::uint8_t b, std::uint64_t at) {
    if (awaiting_code_) {
        awaiting_code_ = false;
        zeros_ = 0;
        on_code(b, at - 3);
        return;
    }
    if (header_have_ < header_want_) {
        header_[header_have_++] = b;
        if (header_have_ == header_want_) on_header(header_);
    }
    if (b == 1 && zeros_ >= 2) {
        awaiting_code_ = true;
        zeros_ = 0;
    } else {
        zeros_ = b == 0 ? std::min(zeros_ + 1, 2) : 0;
    }
}

void video_reader::feed(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    const std::uint64_t base = size_;
    std::size_t i = 0;
    while (i < n) {
        // One at a time while a code or a header is pending, or while the
        // zeros before this byte could begin a prefix.
        if (awaiting_code_ || header_have_ < header_want_ || zeros_ > 0) {
            take_byte(p[i], base + i);
            ++i;
            continue;
        }
        const std::size_t j = i + find_start_code(p + i, n - i);
        if (j >= n) {
            // No prefix: only the zeros at the end may begin one.
            zeros_ = p[n - 1] != 0 ? 0 : (n - i >= 2 && p[n - 2] == 0 ? 2 : 1);
            break;
        }
        awaiting_code_ = true;
        zeros_ = 0;
        i = j + 3;
    }
    size_ += n;
}

void video_reader::finish() {
    if (picture_open_ && keep_) pictures_.push_back(last_);
    picture_open_ = false;
}

}  // namespace quibrel::mpeg
