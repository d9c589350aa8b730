// Fuzz target for the readers behind quibrel-mux and quibrel-insert's
// comparison: the program stream read pack by pack, the PES headers, the
// video elementary stream (fed whole, and again in pieces cut where the
// input's first byte says, which must find the same pictures), the profile
// of a stream, and the picture budget and buffer. Whatever the bytes, they
// end without a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_file.hpp"
#include "mpeg/budget.hpp"
#include "mpeg/profile.hpp"
#include "mpeg/program_stream.hpp"
#include "mpeg/video_stream.hpp"

using namespace quibrel;

namespace {

using fuzzing::check;

platform::file as_file(const std::string& bytes) { return fuzzing::as_file(bytes, "stream"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> all(data, size);

    // The video reader: whole, and in pieces; the same pictures either way.
    mpeg::video_reader whole, pieces;
    whole.feed(all);
    whole.finish();
    const std::size_t cut = size > 0 ? 1 + data[0] % 7 : 1;
    for (std::size_t at = 0; at < size; at += cut)
        pieces.feed(all.subspan(at, std::min(cut, size - at)));
    pieces.finish();
    check(whole.pictures().size() == pieces.pictures().size());
    for (std::size_t k = 0; k < whole.pictures().size(); ++k) {
        check(whole.pictures()[k].start == pieces.pictures()[k].start);
        check(whole.pictures()[k].au_start <= whole.pictures()[k].start);
        check(whole.pictures()[k].type == pieces.pictures()[k].type);
    }
    check(whole.sequence().has_value() == pieces.sequence().has_value());
    if (whole.sequence()) {
        check(whole.sequence()->width == pieces.sequence()->width);
        check(whole.sequence()->height == pieces.sequence()->height);
        check(whole.sequence()->vbv_bytes == pieces.sequence()->vbv_bytes);
        check(whole.sequence()->mpeg2 == pieces.sequence()->mpeg2);
    }
    for (std::size_t k = 0; k < whole.pictures().size(); ++k) {
        check(whole.pictures()[k].au_start == pieces.pictures()[k].au_start);
        check(whole.pictures()[k].temporal_reference == pieces.pictures()[k].temporal_reference);
        check(whole.pictures()[k].structure == pieces.pictures()[k].structure);
    }

    // PES headers parsed from every place that holds a start code.
    for (std::size_t i = 0; i + 6 <= size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        if (auto h = mpeg::parse_pes_header(all.subspan(i))) check(h->payload_at <= size - i);
    }

    // The pack reader: each pack's packets lie inside it, packs follow on.
    platform::file f = as_file(bytes);
    mpeg::pack_reader reader(f, size);
    mpeg::pack p;
    std::error_code error;
    std::uint64_t at = 0;
    while (reader.next(p, error)) {
        check(p.offset == at);
        for (const auto& v : p.packets) check(v.at + v.length <= p.tail_at);
        check(p.tail_at <= p.bytes.size());
        at += p.bytes.size();
    }
    (void)mpeg::profile_stream(f, 0, size, error);
    (void)mpeg::video_buffer(f, 0, size, error);
    (void)mpeg::picture_budget(f, 0, size, size, 1.0, error);
    return 0;
}
