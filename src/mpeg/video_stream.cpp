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

void video_reader::feed(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n == 0) return;
    const std::uint64_t base = size_;
    // Gathers header bytes from `from` on, and parses the header once whole.
    auto gather = [&](std::size_t from) {
        if (header_have_ >= header_want_) return;
        const std::size_t take = std::min(header_want_ - header_have_, n - std::min(from, n));
        std::memcpy(header_ + header_have_, p + from, take);
        header_have_ += take;
        if (header_have_ == header_want_) on_header(header_);
    };
    if (awaiting_code_) {
        awaiting_code_ = false;
        on_code(p[0], awaiting_at_);
        gather(1);
    } else {
        gather(0);
    }
    // A prefix that began in the last piece: its 01 is p[0] or p[1].
    const std::uint8_t b1 = static_cast<std::uint8_t>(last_two_);
    const std::uint8_t b2 = static_cast<std::uint8_t>(last_two_ >> 8);
    std::size_t i = 0;
    auto found = [&](std::size_t one) {  // the prefix's 01 is at p[one]
        const std::uint64_t at = base + one - 2;
        if (one + 1 == n) {
            awaiting_code_ = true;
            awaiting_at_ = at;
            return;
        }
        on_code(p[one + 1], at);
        gather(one + 2);
        i = one + 2;
    };
    if (p[0] == 1 && b1 == 0 && b2 == 0) {
        found(0);
    } else if (n >= 2 && p[1] == 1 && p[0] == 0 && b1 == 0) {
        found(1);
    }
    while (i < n && !awaiting_code_) {
        const std::size_t j = i + find_start_code(p + i, n - i);
        if (j >= n) break;
        found(j + 2);
    }
    last_two_ = n >= 2 ? static_cast<std::uint16_t>((p[n - 2] << 8) | p[n - 1])
                       : static_cast<std::uint16_t>((last_two_ << 8) | p[0]);
    size_ += n;
}

void video_reader::finish() {
    if (picture_open_ && keep_) pictures_.push_back(last_);
    picture_open_ = false;
}

}  // namespace quibrel::mpeg
