// The one reader of disc images that every layer above reads through: a
// plain file of bytes (an ISO of 2048-byte sectors, a stream file), or a raw
// CD image of 2352-byte sectors read through its sectors' user data.
//
// A raw image's view gives 2048 bytes per sector, at view offset
// sector * 2048 + the offset in the user data, the sector being its place
// in the file (file offset / 2352). Those are the offsets of the cooked ISO
// of the same disc. The view ends at the end of the file or of the data
// track a cue sheet names; a partial sector at the file's end is not part
// of it. A sector without sync or of a mode other than 0, 1 and 2 (a dump's
// unreadable sector, written as zeros) can't be read: a read that touches it
// fails, and every other sector reads as it is, before it or after it.
// Stored EDC and ECC are not checked on reading: a dump keeps a bad sector
// as read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "image/cd_sector.hpp"
#include "platform/file.hpp"
#include "platform/memory.hpp"

namespace quibrel::image {

// How an image holds its sectors.
enum class layout { plain, mode1, mode2 };
// "2048", "mode1/2352" or "mode2/2352".
const char* layout_name(layout l) noexcept;

// True when the file holds raw 2352-byte CD sectors: the sync pattern
// stands at 2352 * k for every k from 0 to 15 whose whole sector lies in
// the file, and the file holds at least the first.
bool holds_raw_sectors(platform::file& f, std::uint64_t file_size, std::error_code& error);

// A sector of a raw view that can't be read: without sync, or of another
// mode.
struct view_break {
    std::uint64_t sector = 0;
    sector_kind kind = sector_kind::no_sync;
};

// A sector that a write must not touch, and what it is.
struct unwritable_sector {
    std::uint64_t sector = 0;
    std::string what;  // "a Mode 2 Form 2 sector", "a sector whose subheader copies differ", ...
};

// The sectors of a raw image that its view gives.
class raw_view {
public:
    // Sectors [first, limit) of the file, as far as they are good.
    raw_view(std::uint64_t first, std::uint64_t limit, layout kind) noexcept
        : first_(first), limit_(limit), layout_(kind) {}

    // Reads every sector's header once: each sector's kind, the bad ones'
    // included, is then known without reading it again. Either way, a read
    // fails at a bad sector it meets.
    std::error_code map(platform::file& f);

    std::uint64_t first_sector() const noexcept { return first_; }
    // One past the view's last sector.
    std::uint64_t end_sector() const noexcept { return mapped_ ? first_ + kinds_.size() : limit_; }
    // The view's size: every view offset below it that is at or past
    // first_sector() * 2048 can be read, but those of bad sectors.
    std::uint64_t size() const noexcept { return end_sector() * user_data; }
    layout sectors() const noexcept { return layout_; }
    // After map(): the first bad sector, when there is one.
    const std::optional<view_break>& broken() const noexcept { return broken_; }
    // After map(): the first bad sector among those holding view bytes
    // [start, end).
    std::optional<view_break> first_unreadable(std::uint64_t start, std::uint64_t end) const;
    // After map(): the first `most` bad sectors.
    std::vector<view_break> unreadable(std::size_t most) const;

    // After map(): the first Form 2 sector among those holding view bytes
    // [start, end).
    std::optional<std::uint64_t> first_form2(std::uint64_t start, std::uint64_t end) const;
    // After map(): the first sector holding view bytes [start, end) that
    // must not be written: Form 2, Mode 0, another mode, or a Mode 2 sector
    // whose two subheader copies differ.
    std::optional<unwritable_sector> first_unwritable(std::uint64_t start, std::uint64_t end) const;

    // Reads exactly `into.size()` view bytes at `at`; EIO when they are not
    // all inside the view.
    std::error_code read(platform::file& f, std::uint64_t at, std::span<std::byte> into) const;

    static std::uint64_t sector_of(std::uint64_t view_offset) noexcept {
        return view_offset / user_data;
    }

private:
    std::uint64_t first_;
    std::uint64_t limit_;
    layout layout_;
    bool mapped_ = false;
    // Per sector from first_: its kind, and 0x80 when Mode 2's subheader
    // copies differ.
    std::vector<std::uint8_t> kinds_;
    std::optional<view_break> broken_;
};

// Reads an image: a plain file's bytes, or a raw image's view. Cheap to
// copy; a plain file converts to one, so that stream files go where images
// do.
class reader {
public:
    reader(platform::file& f) noexcept : file_(&f) {}  // NOLINT: plain bytes
    reader(platform::file& f, const raw_view* view) noexcept : file_(&f), view_(view) {}

    std::error_code read_exactly_at(std::uint64_t at, std::span<std::byte> into) const {
        return view_ != nullptr ? view_->read(*file_, at, into) : file_->read_exactly_at(at, into);
    }
    platform::file& file() const noexcept { return *file_; }
    const raw_view* raw() const noexcept { return view_; }
    // Where the disc's own first sector lies in the view: a cue's data
    // track that starts after a pregap holds its file system from there on.
    // 0 for a plain file and for a raw image read whole.
    std::uint64_t volume_start() const noexcept {
        return view_ != nullptr ? view_->first_sector() * user_data : 0;
    }
    // What can't be read among view bytes [start, end), for a message
    // ("sector 17, which has no sync pattern"); nothing for a plain file
    // and a view that was not mapped.
    std::optional<std::string> unreadable_in(std::uint64_t start, std::uint64_t end) const;

private:
    platform::file* file_;
    const raw_view* view_ = nullptr;
};

// A bad sector as a message names it: "sector 17, which has no sync
// pattern".
std::string unreadable_text(const view_break& b);

// Where a cue sheet's data track lies in its file.
struct track_bounds {
    std::uint64_t first_sector = 0;
    std::optional<std::uint64_t> end_sector;  // the next track's start in the same file
};

// The whole sectors that hold view bytes [start, end) (end > start): their
// view bytes, and where they lie in the file. What a write through the view
// changes is kept and restored as these.
struct sector_range {
    std::uint64_t view_start = 0, view_end = 0;
    std::uint64_t file_start = 0, file_length = 0;
};
sector_range whole_sectors(std::uint64_t start, std::uint64_t end) noexcept;
// The view offset of the sector that starts at `file_offset` in the file.
std::uint64_t view_offset_of_file(std::uint64_t file_offset) noexcept;
// Where the user data of `sector` starts in the view.
inline std::uint64_t view_offset_of_sector(std::uint64_t sector) noexcept {
    return sector * user_data;
}

// An image opened for reading through its view.
struct view_options {
    bool as_bytes = false;  // read a raw image as plain bytes all the same
    bool map = true;        // read every sector's header at once (see raw_view::map)
    std::optional<track_bounds> track;
};

// The view of an open image of `file_size` bytes: nothing for a plain
// file (or with as_bytes), a raw view otherwise.
std::unique_ptr<raw_view> open_view(platform::file& f, std::uint64_t file_size,
                                    const view_options& options, std::error_code& error);

// Reads a raw view front to back from a view offset, for a scan: each read
// fills whole sectors' user data where it can. It stops with an error at
// the first bad sector, which broken() then names, and it notes the Form 2
// sectors it passes.
class view_stream {
public:
    view_stream(platform::file& f, const raw_view& view, std::uint64_t start);
    platform::read_result read(std::span<std::byte> into);
    // Passes over view bytes without giving them, as long as `clean` says of
    // each sector's user data (looked at in place; the rest of a sector read
    // in part when it is a multiple of 4 bytes, then whole sectors) that
    // nothing in it is sought, and at most `limit` bytes. Returns the bytes
    // passed; it stops early (even at 0) wherever it can't go on, at a
    // sector that isn't clean or a failed read, and leaves that to the next
    // read.
    std::uint64_t pass(std::uint64_t limit,
                       const std::function<bool(std::span<const std::byte>)>& clean);
    const std::optional<view_break>& broken() const noexcept { return broken_; }
    // The first Form 2 sector read that holds view bytes of [start, end).
    std::optional<std::uint64_t> first_form2(std::uint64_t start, std::uint64_t end) const;

private:
    // Reads the next sector whole and carries its user data.
    std::error_code carry_next();

    // Reads whole sectors straight into `into`, their headers and parity
    // aside: the sectors read, or an error.
    platform::read_result read_whole(std::byte* into, std::size_t sectors);
    void note_form2(std::uint64_t sector);

    platform::file& file_;
    std::uint64_t next_;   // the next sector to read
    std::uint64_t limit_;  // one past the last sector
    std::size_t skip_;     // at the start: the first sector's view bytes to pass
    std::size_t split_;    // where the layout's user data starts: 16 or 24
    // The user data of a sector read in part, and how much of it was given.
    std::byte carry_[user_data];
    std::size_t carried_ = user_data;
    // For the whole-sector reads: the first sector's bytes before its user
    // data, the bytes between each two sectors' user data, and the parts a
    // read fills.
    std::byte lead_[header_bytes];
    std::vector<std::byte> gaps_;
    std::vector<std::span<std::byte>> parts_;
    // Whole raw sectors read to be looked at in place by pass() (on a huge
    // page where the system offers one), and how many its next read takes.
    static constexpr std::size_t fewest_in_place = 8, most_in_place = 256;
    std::unique_ptr<platform::block_memory> in_place_;
    std::size_t in_place_chunk_ = fewest_in_place;
    std::optional<view_break> broken_;
    bool failed_ = false;
    // Runs of Form 2 sectors read: [first, last].
    std::vector<std::pair<std::uint64_t, std::uint64_t>> form2_;
};

// Writes view bytes into a raw image's sectors, in sequence from a view
// offset: each sector touched takes the new user bytes, keeps every other
// byte (sync, header, both subheader copies, Mode 1's reserved bytes), and
// gets its EDC and its P and Q parity made anew. A sector touched in part
// keeps its other user bytes. Only Mode 1 and Mode 2 Form 1 sectors whose
// subheader copies agree are written; any other is an error. The file must
// be open for reading and writing: each sector is read, then written.
class view_writer {
public:
    view_writer(platform::file& f, std::uint64_t at);
    std::error_code write(std::span<const std::byte> bytes);
    std::error_code write_zeros(std::uint64_t n);
    // Writes the sectors still held. Call it once, at the end.
    std::error_code finish();

private:
    std::error_code load(std::uint64_t sector);

    platform::file& file_;
    std::uint64_t at_;               // the next view offset written
    std::uint64_t chunk_first_ = 0;  // the first sector held
    std::size_t chunk_count_ = 0;    // sectors held
    std::size_t touched_ = 0;        // sectors held that were written into
    std::vector<std::uint8_t> chunk_;
};

// The sectors holding view bytes [start, end) whose stored EDC is not the
// one their bytes give (Mode 1 and Form 1).
std::error_code sectors_with_bad_edc(platform::file& f, const raw_view& view, std::uint64_t start,
                                     std::uint64_t end, std::vector<std::uint64_t>& bad);

}  // namespace quibrel::image
