// An MPEG-1 or MPEG-2 video elementary stream, read as it goes by: its
// sequence header and extension, and each picture's place, kind and timing
// (temporal reference, repeat_first_field, its GOP). Bytes come in pieces of
// any size; start codes that straddle two pieces are found.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quibrel::mpeg {

struct sequence_facts {
    unsigned width = 0, height = 0;  // with MPEG-2's size extension
    unsigned aspect = 0;             // the aspect ratio code
    unsigned rate_code = 0;
    unsigned rate_num = 0, rate_den = 0;  // the frame rate, with MPEG-2's extension
    std::uint32_t vbv_bytes = 0;          // the VBV buffer, in bytes (16 kbit units x 2048)
    bool mpeg2 = false;                   // a sequence extension follows the header
    unsigned profile_level = 0;
    unsigned chroma_format = 1;
    bool progressive = true;  // progressive_sequence (MPEG-1: always)
    bool low_delay = false;
};

struct picture_facts {
    std::uint64_t start = 0;     // the offset of its picture start code
    std::uint64_t au_start = 0;  // the first byte of its access unit (headers before it)
    unsigned type = 0;           // 1 I, 2 P, 3 B, 4 D
    unsigned temporal_reference = 0;
    std::uint32_t gop = 0;   // how many GOP headers came before it
    unsigned structure = 3;  // 3: a frame picture; 1, 2: a field
    bool top_field_first = false;
    bool repeat_first_field = false;
};

class video_reader {
public:
    // With `keep`, every picture's facts are kept; otherwise only counted.
    explicit video_reader(bool keep = true) : keep_(keep) {}
    // The stream's next bytes.
    void feed(std::span<const std::uint8_t> bytes);
    // The stream is over: its last picture is counted.
    void finish();
    // The first sequence header, once met.
    const std::optional<sequence_facts>& sequence() const { return sequence_; }
    const std::vector<picture_facts>& pictures() const { return pictures_; }
    std::uint64_t picture_count() const { return count_; }
    std::uint64_t size() const { return size_; }
    bool any_start_code() const { return any_code_; }

private:
    void on_code(std::uint8_t code, std::uint64_t at);
    void on_header(const std::uint8_t* h);  // the bytes after a start code
    bool keep_;
    std::optional<sequence_facts> sequence_;
    std::vector<picture_facts> pictures_;
    picture_facts last_;  // the picture whose extension may follow
    bool picture_open_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t size_ = 0;
    std::uint32_t gops_ = 0;
    std::optional<std::uint64_t> pending_au_;  // a sequence or GOP header before the next picture
    bool any_code_ = false;
    void take_byte(std::uint8_t b, std::uint64_t at);
    int zeros_ = 0;               // zero bytes just read that may begin a prefix (0 to 2)
    bool awaiting_code_ = false;  // a prefix 00 00 01 was just read: a code byte is next
    // A header being gathered across pieces.
    std::uint8_t header_[12] = {};
    std::uint8_t header_code_ = 0;
    std::size_t header_want_ = 0, header_have_ = 0;
    bool sequence_ext_pending_ = false;
};

}  // namespace quibrel::mpeg
