// Fuzz target for the image reader and the cue reader.
//
// "C" + text: a cue sheet. Whatever it says, the reader ends without a
// crash; a data track it accepts names a file and a raw type, and the copy
// that names another BIN reads back the same but for the name.
//
// "R" + records: a raw image made of sectors, each record a control byte
// (the sector's kind, a subheader copy that differs, a wrong EDC) and up to
// 2048 bytes of user data. Otherwise: the bytes as the image itself. The
// view then reads the same bytes mapped and unmapped, front to back and at
// random, as a naive model of the sectors says; a write into its writable
// sectors reads back, leaves every sealed sector sound, and changes no byte
// outside the user data of the sectors it touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_file.hpp"
#include "image/cd_sector.hpp"
#include "image/cue.hpp"
#include "image/reader.hpp"
#include "platform/names.hpp"
#include "support/raw_image.hpp"

using namespace quibrel;
using fuzzing::check;

namespace {

void cue_case(const std::string& text) {
    std::string what;
    const auto cue = image::parse_cue(text, "dir/", what);
    if (!cue) {
        check(!what.empty());
        return;
    }
    check(cue->name_at + cue->name_length <= text.size());
    // A relative name is the cue's folder's; an absolute one stands alone.
    const std::string named = text.substr(cue->name_at, cue->name_length);
    check(cue->file == (platform::is_absolute_name(named) ? named : "dir/" + named));
    const auto again = image::parse_cue(image::cue_naming(*cue, "new name.bin"), "", what);
    check(again.has_value());
    check(again->file == "new name.bin");
    check(again->bounds.first_sector == cue->bounds.first_sector);
    check(again->bounds.end_sector == cue->bounds.end_sector);
    check(again->sectors == cue->sectors);
}

std::string raw_of_records(const std::string& in) {
    std::string raw;
    std::uint64_t lba = 0;
    for (std::size_t at = 0; at < in.size() && lba < 64; ++lba) {
        const auto control = static_cast<std::uint8_t>(in[at++]);
        const std::size_t n = std::min<std::size_t>(control & 0x08 ? 2048 : 40, in.size() - at);
        const std::string user = in.substr(at, n) + std::string(2048 - n, '\0');
        at += n;
        const testing::raw_mode mode = (control & 3) == 0   ? testing::raw_mode::mode1
                                       : (control & 3) == 1 ? testing::raw_mode::form2
                                                            : testing::raw_mode::form1;
        std::string s = testing::raw_sector_of(user, lba, mode);
        if (control & 0x10) s[22] = static_cast<char>(s[22] ^ 0x01);   // subheaders differ
        if (control & 0x20) s[2072] = static_cast<char>(s[2072] ^ 1);  // a wrong EDC
        if ((control & 0xC0) == 0x40) s[15] = 0;                       // Mode 0
        if ((control & 0xC0) == 0x80) s[15] = 3;                       // another mode
        if ((control & 0xC0) == 0xC0 && lba > 0) s[3] = 0;             // no sync
        raw += s;
    }
    return raw;
}

// What the view must give, from the sectors alone: every whole sector's
// user data, and which sectors can be read (sync, and mode 0, 1 or 2).
struct model {
    std::vector<std::string> user;
    std::vector<bool> readable;
    std::size_t first_bad = 0;  // the first that can't be read, or user.size()
    std::string all() const {
        std::string out;
        for (const auto& u : user) out += u;
        return out;
    }
};

model model_of(const std::string& raw) {
    model m;
    for (std::size_t at = 0; at + image::raw_sector <= raw.size(); at += image::raw_sector) {
        const auto mode = static_cast<std::uint8_t>(raw[at + 15]);
        const bool ok =
            raw.compare(at, 12, reinterpret_cast<const char*>(image::sync_pattern), 12) == 0 &&
            mode <= 2;
        m.user.push_back(raw.substr(at + (mode == 2 ? 24 : 16), 2048));
        m.readable.push_back(ok);
    }
    m.first_bad = m.user.size();
    for (std::size_t s = 0; s < m.user.size(); ++s)
        if (!m.readable[s]) {
            m.first_bad = s;
            break;
        }
    return m;
}

void raw_case(const std::string& raw) {
    platform::file f = fuzzing::as_file(raw, "image");
    std::error_code error;
    auto mapped = image::open_view(f, raw.size(), {}, error);
    check(!error);
    if (!mapped) return;  // no raw sectors where the detection looks
    const model m = model_of(raw);
    check(mapped->end_sector() == m.user.size());
    check(mapped->broken().has_value() == (m.first_bad < m.user.size()));
    const std::string every = m.all();
    const std::string all = every.substr(0, m.first_bad * 2048);  // up to the first bad sector
    auto lazy =
        image::open_view(f, raw.size(), {.as_bytes = false, .map = false, .track = {}}, error);
    check(!error && lazy);
    // Reads at a spread of offsets and lengths, mapped and not: each one
    // that touches only readable sectors gives their bytes, and no other
    // is given.
    for (std::uint64_t at = 0; at <= every.size(); at += 1021) {
        for (std::size_t n :
             {std::size_t{1}, std::size_t{4}, std::size_t{2047}, std::size_t{5000}}) {
            std::string got(n, '\0');
            const auto into = std::as_writable_bytes(std::span(got.data(), got.size()));
            bool touches_bad = false;
            for (std::uint64_t s = at / 2048; s < m.user.size() && s <= (at + n - 1) / 2048; ++s)
                touches_bad = touches_bad || !m.readable[s];
            const bool inside = at + n <= every.size() && !touches_bad;
            check(!mapped->read(f, at, into) == inside);
            if (inside) check(got == every.substr(static_cast<std::size_t>(at), n));
            check(mapped->first_unreadable(at, at + n).has_value() == touches_bad);
            const std::error_code e = lazy->read(f, at, into);
            check(!e == inside);
            if (inside) check(got == every.substr(static_cast<std::size_t>(at), n));
        }
    }
    // Front to back, from a start inside a sector; and again with sectors
    // passed over in place between reads, whose bytes are what they hold.
    const std::uint64_t start = all.empty() ? 0 : (raw.size() * 7) % all.size();
    auto stream_all = [](image::view_stream& stream, bool passing) {
        std::string got;
        for (;;) {
            std::string block(3001, '\0');
            auto r = stream.read(std::as_writable_bytes(std::span(block.data(), block.size())));
            if (r.count == 0) break;
            got += block.substr(0, r.count);
            if (!passing) continue;
            std::string seen;
            const std::uint64_t passed =
                stream.pass(got.size() * 3, [&](std::span<const std::byte> unit) {
                    if ((static_cast<unsigned char>(unit[unit.size() / 2]) & 3) == 0) return false;
                    seen.append(reinterpret_cast<const char*>(unit.data()), unit.size());
                    return true;
                });
            check(passed == seen.size() && passed <= got.size() * 3);
            got += seen;
        }
        return got;
    };
    image::view_stream stream(f, *lazy, start);
    const std::string streamed = stream_all(stream, false);
    check(streamed ==
          all.substr(static_cast<std::size_t>(std::min<std::uint64_t>(start, all.size()))));
    check(stream.broken().has_value() == (m.first_bad < m.user.size()));
    image::view_stream again(f, *lazy, start);
    check(stream_all(again, true) == streamed);
    for (std::uint64_t s = start / 2048; s < m.user.size(); ++s) {
        const bool form2 = m.readable[s] && raw[s * image::raw_sector + 15] == 2 &&
                           (raw[s * image::raw_sector + 18] & 0x20) != 0;
        if (s < m.first_bad) check(stream.first_form2(s * 2048, s * 2048 + 1).has_value() == form2);
        check(mapped->first_form2(s * 2048, s * 2048 + 1).has_value() == form2);
    }
    // A write over the writable sectors.
    if (all.size() < 3) return;
    const std::uint64_t from = all.size() / 3, to = all.size() - all.size() / 5;
    if (to <= from || mapped->first_unwritable(from, to)) return;
    platform::file w = fuzzing::as_file(raw, "image-w", true);
    std::string bytes(static_cast<std::size_t>(to - from), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    image::view_writer writer(w, from);
    check(!writer.write(std::as_bytes(std::span(bytes.data(), bytes.size() / 2))));
    check(!writer.write_zeros(3));
    check(!writer.write(std::as_bytes(
        std::span(bytes.data() + bytes.size() / 2 + 3, bytes.size() - bytes.size() / 2 - 3))));
    check(!writer.finish());
    std::string now(raw.size(), '\0');
    check(!w.read_exactly_at(0, std::as_writable_bytes(std::span(now.data(), now.size()))));
    std::string want = all;
    std::memset(bytes.data() + bytes.size() / 2, 0, 3);
    want.replace(static_cast<std::size_t>(from), bytes.size(), bytes);
    check(model_of(now).first_bad == m.first_bad);
    check(model_of(now).all().substr(0, all.size()) == want);
    for (std::size_t s = 0; s < raw.size() / image::raw_sector; ++s) {
        const std::size_t at = s * image::raw_sector;
        const bool touched = s >= from / 2048 && s <= (to - 1) / 2048;
        if (!touched) {
            check(raw.compare(at, image::raw_sector, now, at, image::raw_sector) == 0);
            continue;
        }
        const std::size_t user = raw[at + 15] == 1 ? 16 : 24;
        check(raw.compare(at, user, now, at, user) == 0);
        check(image::edc_matches(std::span<const std::uint8_t, image::raw_sector>(
            reinterpret_cast<const std::uint8_t*>(now.data() + at), image::raw_sector)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    if (!in.empty() && in[0] == 'C') {
        cue_case(in.substr(1));
    } else if (!in.empty() && in[0] == 'R') {
        raw_case(raw_of_records(in.substr(1)));
    } else if (in.size() < (std::size_t{1} << 20)) {
        raw_case(in);
    }
    return 0;
}
