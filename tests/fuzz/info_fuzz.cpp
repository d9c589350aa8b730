// Fuzz target for the readers behind quibrel-info: the MPEG system layer's
// walk, the description of a slot, the ISO 9660 tree (the input is taken as
// the image after the 16 sectors that precede the volume descriptors) and
// the raw-sector test. Whatever the bytes, they end without a crash or a
// hang, and what they give is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_file.hpp"
#include "iso9660/volume.hpp"
#include "mpeg/describe.hpp"
#include "mpeg/system_layer.hpp"

using namespace quibrel;

namespace {

using fuzzing::check;

platform::file as_file(const std::string& bytes) { return fuzzing::as_file(bytes, "info"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool from_a_pack : {false, true}) {
        mpeg::walk_options o;
        o.from_a_pack = from_a_pack;
        o.keep_first = !from_a_pack;
        mpeg::window_facts f = mpeg::walk(std::as_bytes(std::span(bytes.data(), size)), o);
        check(f.video_stamps.size() <= o.keep && f.clocks.size() <= o.keep);
        if (f.video) check(f.video->width > 0 && f.video->height > 0);
    }

    platform::file stream = as_file(bytes);
    mpeg::stream_row row;
    row.end = size;
    check(!mpeg::describe_slot(stream, row));
    check(row.size == size && row.stream <= row.size);
    if (row.duration) check(*row.duration > 0 && row.bitrate && row.budget);
    for (std::size_t i = 1; i < row.streams.size(); ++i)
        check(row.streams[i - 1].id < row.streams[i].id);

    const std::string image_bytes = std::string(16 * 2048, '\0') + bytes;
    platform::file image = as_file(image_bytes);
    std::error_code error;
    const std::uint64_t offsets[] = {0, image_bytes.size() / 2, 17 * 2048, image_bytes.size() - 1};
    auto files = iso9660::find_files(image, image_bytes.size(), offsets, error);
    check(!error);
    if (files) {
        check(files->size() == 4);
        for (const auto& f : *files)
            if (f) check(!f->path.empty() && f->path.front() == '/');
    }
    (void)image::holds_raw_sectors(stream, size, error);
    return 0;
}
