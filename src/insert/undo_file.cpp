#include "insert/undo_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/content_hash.hpp"
#include "platform/copy.hpp"
#include "platform/interrupt.hpp"
#include "platform/partial_output.hpp"

namespace quibrel::insert {
namespace {

using platform::content_hash;

constexpr std::uint64_t format_version = 2;
constexpr std::size_t chunk = std::size_t{1} << 20;
constexpr std::uint64_t state_offset = 8;
constexpr std::uint64_t checked_from = 16;

std::error_code error_of(std::errc e) { return std::make_error_code(e); }

void put_u64(std::string& to, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) to.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const std::byte* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

std::string encode_header(const undo_header& h) {
    std::string text;
    put_u64(text, h.version);
    put_u64(text, h.image_size);
    put_u64(text, h.slots.size());
    for (const auto& s : h.slots) {
        put_u64(text, s.start);
        put_u64(text, s.length);
        put_u64(text, s.old_hash);
        put_u64(text, s.new_hash);
        put_u64(text, s.name.size());
        text += s.name;
        if (h.version >= 2) {
            put_u64(text, s.shown ? s.shown->first : s.start);
            put_u64(text, s.shown ? s.shown->second : s.start + s.length);
        }
    }
    return text;
}

}  // namespace

std::error_code hash_range(const image::reader& f, std::uint64_t offset, std::uint64_t length,
                           std::uint64_t& hash) {
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
    content_hash h;
    while (length > 0) {
        std::size_t n = length < chunk ? static_cast<std::size_t>(length) : chunk;
        if (std::error_code e = f.read_exactly_at(offset, {buffer.get(), n})) return e;
        platform::report_copied(n);
        h.add({buffer.get(), n});
        offset += n;
        length -= n;
    }
    hash = h.value();
    return {};
}

std::error_code write_undo_file(const std::string& name, platform::file& image,
                                undo_header& header) {
    const std::string temporary = name + ".tmp";
    std::error_code error;
    // A leftover of a run that died while writing it is never authoritative;
    // this run holds the image's exclusive lock.
    platform::file f = platform::file::create_over_leftover(temporary, error);
    if (error) return error;
    platform::partial_output out(std::move(f), temporary);
    platform::file& undo = out.handle();

    // The header first with the old bytes' hashes still unknown; they are
    // taken while the bytes are copied, in one read of each slot, and the
    // header is written again with them.
    std::string lead(undo_magic, 8);
    lead.append(undo_state_text(undo_state::running), 8);
    if (auto e = undo.write_all_at(0, bytes_of(lead))) return e;
    const std::uint64_t header_length = encode_header(header).size();
    std::uint64_t at = checked_from + header_length;
    std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
    content_hash data_check;
    for (auto& s : header.slots) {
        content_hash old_bytes;
        for (std::uint64_t done = 0; done < s.length;) {
            if (platform::interrupted()) return error_of(std::errc::interrupted);
            std::size_t n =
                s.length - done < chunk ? static_cast<std::size_t>(s.length - done) : chunk;
            if (auto e = image.read_exactly_at(s.start + done, {buffer.get(), n})) return e;
            old_bytes.add({buffer.get(), n});
            data_check.add({buffer.get(), n});
            if (auto e = undo.write_all_at(at, {buffer.get(), n})) return e;
            platform::report_copied(n);
            done += n;
            at += n;
        }
        s.old_hash = old_bytes.value();
    }
    const std::string head = encode_header(header);
    content_hash header_check;
    header_check.add(bytes_of(head));
    std::string tail;
    put_u64(tail, header_check.value());
    put_u64(tail, data_check.value());
    if (auto e = undo.write_all_at(checked_from, bytes_of(head))) return e;
    if (auto e = undo.write_all_at(at, bytes_of(tail))) return e;
    if (auto e = undo.sync()) return e;
    if (auto e = out.commit()) return e;
    if (auto e = platform::rename_file(temporary, name)) {
        platform::remove_file(temporary);
        return e;
    }
    return platform::sync_directory_of(name);
}

std::error_code mark_undo_state(const std::string& name, undo_state state) {
    std::error_code error;
    platform::file f = platform::file::open_for_update(name, error);
    if (error) return error;
    if (auto e = f.write_all_at(state_offset, std::as_bytes(std::span(undo_state_text(state), 8))))
        return e;
    if (auto e = f.sync()) return e;
    return f.close();
}

namespace {

// An undo file read step by step: its header, its saved bytes under the
// file's own check, and its slots checked for soundness. A step that finds
// the file broken says why in `what` and fails with invalid_argument.
class undo_reader {
public:
    undo_reader(platform::file& f, std::uint64_t size, std::string& what)
        : f_(f), size_(size), what_(what) {}

    std::error_code broken(const char* why) {
        what_ = why;
        return error_of(std::errc::invalid_argument);
    }

    // The magic, the state, the version, the image's size and each slot's
    // record; the saved bytes must then fill the file to its check.
    std::error_code header(undo_header& h) {
        std::byte lead[16];
        if (auto e = f_.read_exactly_at(0, lead)) return e;
        if (std::memcmp(lead, undo_magic, 8) != 0)
            return broken("it is not an undo file of quibrel-insert");
        const std::optional<undo_state> state = undo_state_from(lead + 8);
        if (!state) return broken("its state is neither running, finished nor undoing");
        h.state = *state;
        at_ = 16;
        std::uint64_t version = 0, count = 0;
        if (auto e = next(version)) return e;
        if (version != 1 && version != format_version)
            return broken("it is of an unknown format version");
        h.version = version;
        if (auto e = next(h.image_size)) return e;
        if (auto e = next(count)) return e;
        if (count > size_ / 40) return broken("its count of slots is impossible");
        h.slots.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            undo_slot s;
            if (auto e = slot(s, version)) return e;
            if (s.length > size_ || data_ + s.length > size_)
                return broken("a slot's length is impossible");
            data_ += s.length;
            h.slots.push_back(std::move(s));
        }
        if (at_ + data_ + 16 != size_) return broken("its length does not match its slots");
        return {};
    }

    // The saved bytes, and the file's own check over everything.
    std::error_code saved_bytes() {
        std::unique_ptr<std::byte[]> buffer(new std::byte[chunk]);
        for (std::uint64_t left = data_; left > 0;) {
            std::size_t n = left < chunk ? static_cast<std::size_t>(left) : chunk;
            if (auto e = f_.read_exactly_at(at_, {buffer.get(), n})) return e;
            data_check_.add({buffer.get(), n});
            at_ += n;
            left -= n;
        }
        std::byte tail[16];
        if (auto e = f_.read_exactly_at(at_, tail)) return e;
        if (get_u64(tail) != header_check_.value() || get_u64(tail + 8) != data_check_.value())
            return broken("it is damaged (its own check fails)");
        return {};
    }

    // A sound check does not make the slots sound: a restore must never
    // write past the image's end, nor undo its own work. Slots may overlap
    // only where they saved the same bytes: on a raw image, two streams
    // packed back to back keep the sector they share once each, read before
    // either was written, and restoring it twice writes the same bytes.
    std::error_code slots_sound(const undo_header& h) {
        struct saved {
            const undo_slot* slot;
            std::uint64_t at;  // where its old bytes lie in this file
        };
        std::vector<saved> by_start;
        std::uint64_t saved_at = at_ - data_;
        for (const auto& s : h.slots) {
            if (s.start > h.image_size || s.length > h.image_size - s.start)
                return broken("it is damaged (a slot lies past the end of the image it records)");
            by_start.push_back({&s, saved_at});
            saved_at += s.length;
        }
        std::sort(by_start.begin(), by_start.end(),
                  [](const saved& a, const saved& b) { return a.slot->start < b.slot->start; });
        std::unique_ptr<std::byte[]> one(new std::byte[chunk]), other(new std::byte[chunk]);
        for (std::size_t i = 0; i < by_start.size(); ++i) {
            const undo_slot& a = *by_start[i].slot;
            for (std::size_t j = i + 1; j < by_start.size(); ++j) {
                const undo_slot& b = *by_start[j].slot;
                if (b.start >= a.start + a.length) break;
                const std::uint64_t end = std::min(a.start + a.length, b.start + b.length);
                for (std::uint64_t from = b.start; from < end;) {
                    const auto n =
                        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - from));
                    if (auto e =
                            f_.read_exactly_at(by_start[i].at + (from - a.start), {one.get(), n}))
                        return e;
                    if (auto e =
                            f_.read_exactly_at(by_start[j].at + (from - b.start), {other.get(), n}))
                        return e;
                    if (std::memcmp(one.get(), other.get(), n) != 0)
                        return broken("it is damaged (two of its slots overlap with other bytes)");
                    from += n;
                }
            }
        }
        return {};
    }

private:
    // The next word of the header, under the header's check.
    std::error_code next(std::uint64_t& v) {
        if (at_ + 8 > size_) return broken("it ends inside its header");
        std::byte word[8];
        if (auto e = f_.read_exactly_at(at_, word)) return e;
        if (at_ >= checked_from) header_check_.add(word);
        v = get_u64(word);
        at_ += 8;
        return {};
    }

    // One slot's record: its place, its hashes, its entry's name and, from
    // version 2 on, the slot the position file shows.
    std::error_code slot(undo_slot& s, std::uint64_t version) {
        std::uint64_t name_length = 0;
        for (std::uint64_t* v : {&s.start, &s.length, &s.old_hash, &s.new_hash, &name_length}) {
            if (auto e = next(*v)) return e;
        }
        if (name_length > 4096 || at_ + name_length > size_)
            return broken("a slot's name is impossible");
        s.name.resize(static_cast<std::size_t>(name_length));
        if (auto e = f_.read_exactly_at(
                at_, std::as_writable_bytes(std::span(s.name.data(), s.name.size()))))
            return e;
        header_check_.add(std::as_bytes(std::span(s.name.data(), s.name.size())));
        at_ += name_length;
        if (version >= 2) {
            std::uint64_t shown_start = 0, shown_end = 0;
            if (auto e = next(shown_start)) return e;
            if (auto e = next(shown_end)) return e;
            s.shown = {shown_start, shown_end};
        }
        return {};
    }

    platform::file& f_;
    std::uint64_t size_;
    std::string& what_;
    std::uint64_t at_ = 0;
    std::uint64_t data_ = 0;  // the saved bytes, after the header
    content_hash header_check_, data_check_;
};

}  // namespace

std::error_code read_undo_file(const std::string& name, undo_header& header, std::string& what) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) return error;
    std::optional<std::uint64_t> size = f.size();
    if (!size) return error_of(std::errc::io_error);
    undo_reader r(f, *size, what);
    if (*size < 56) return r.broken("it is too short to be an undo file");
    if (auto e = r.header(header)) return e;
    if (auto e = r.saved_bytes()) return e;
    return r.slots_sound(header);
}

std::error_code restore_from_undo(const std::string& name, const undo_header& header,
                                  platform::file& image) {
    std::error_code error;
    platform::file f = platform::file::open_stored(name, error);
    if (error) return error;
    std::uint64_t at = checked_from + encode_header(header).size();
    for (const auto& s : header.slots) {
        if (auto e = platform::copy_bytes(f, at, image, s.start, s.length)) return e;
        at += s.length;
    }
    return image.sync();
}

}  // namespace quibrel::insert
