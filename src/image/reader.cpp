/*
 * Presents a raw 2352-byte CD image as a flat run of its 2048-byte user data, where view offset s
 * * 2048 starts file sector s. open_view decides whether a file is such an image and which layout
 * its data track uses. raw_view::map can record every sector's kind once, so that later queries
 * and reads need not look again. raw_view::read serves random reads. view_stream reads front to
 * back with scattered reads that put user data straight into place, noting Form 2 runs and the
 * first bad sector. view_writer rewrites user data a chunk of sectors at a time and reseals each
 * sector before writing it back.
 */
#include "image/reader.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

namespace quibrel::image {
namespace {

// Sectors read at once: small enough to stay in the cache while their user
// data is gathered.
constexpr std::size_t sectors_at_once = 64;
// Set in a map entry beside the sector_kind value when a Mode 2 sector's two subheader copies
// differ; each reader of kinds_ masks it off to get the kind.
constexpr std::uint8_t subheaders_differ = 0x80;

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

std::span<const std::uint8_t, raw_sector> sector_at(const std::byte* p) {
    return std::span<const std::uint8_t, raw_sector>(reinterpret_cast<const std::uint8_t*>(p),
                                                     raw_sector);
}

// A sector whose user data the view gives.
bool readable(sector_kind k) {
    // Mode 0 counts as readable: its 2048 bytes at 16 are handed out as they stand.
    return k == sector_kind::mode0 || k == sector_kind::mode1 || k == sector_kind::form1 ||
           k == sector_kind::form2;
}

// A sector's kind as the map keeps it.
std::uint8_t kind_code(std::span<const std::uint8_t, raw_sector> s, sector_kind k) {
    // The enum's values fit in the low bits, which leaves the high bit for subheaders_differ.
    std::uint8_t code = static_cast<std::uint8_t>(k);
    if ((k == sector_kind::form1 || k == sector_kind::form2) && !subheaders_agree(s))
        code |= subheaders_differ;
    return code;
}

}  // namespace

const char* layout_name(layout l) noexcept {
    switch (l) {
        case layout::mode1:
            return "mode1/2352";
        case layout::mode2:
            return "mode2/2352";
        case layout::plain:
            break;
    }
    return "2048";
}

bool holds_raw_sectors(platform::file& f, std::uint64_t file_size, std::error_code& error) {
    // Only the first 16 sectors, or fewer in a shorter file, must begin with the sync pattern; a
    // three-sector file is checked at offsets 0, 2352 and 4704.
    if (file_size < raw_sector) return false;
    for (std::uint64_t k = 0; k < 16 && (k + 1) * raw_sector <= file_size; ++k) {
        std::uint8_t got[sizeof sync_pattern];
        if ((error = f.read_exactly_at(k * raw_sector, std::as_writable_bytes(std::span(got)))))
            return false;
        if (std::memcmp(got, sync_pattern, sizeof sync_pattern) != 0) return false;
    }
    return true;
}

namespace {

// The kinds of sectors [from, to) of `f`, bad ones included; `broken`
// names the first bad one.
std::error_code read_kinds(platform::file& f, std::uint64_t from, std::uint64_t to,
                           std::vector<std::uint8_t>& kinds, std::optional<view_break>& broken) {
    // Large reads cost the system less a byte, and one huge page costs one
    // first touch.
    constexpr std::size_t at_once = 256;
    platform::block_memory buffer(at_once * raw_sector);
    // One code per sector is appended in order, so entry s - from belongs to sector s; `broken` is
    // set once, to the earliest bad sector.
    kinds.reserve(static_cast<std::size_t>(to - from));
    for (std::uint64_t s = from; s < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(at_once, to - s));
        if (auto e = f.read_exactly_at(s * raw_sector, {buffer.data(), n * raw_sector})) return e;
        for (std::size_t i = 0; i < n; ++i) {
            const auto sector = sector_at(buffer.data() + i * raw_sector);
            const sector_kind k = kind_of(sector);
            if (!readable(k) && !broken) broken = view_break{s + i, k};
            kinds.push_back(kind_code(sector, k));
        }
        s += n;
    }
    return {};
}

}  // namespace

std::error_code raw_view::map(platform::file& f) {
    // Both are rebuilt from nothing, so mapping again drops any earlier result.
    kinds_.clear();
    broken_.reset();
    // A large view is read in two halves at once: the copy out of the
    // system's cache, not the looking, is what it costs.
    constexpr std::uint64_t halves_from = 16384;  // sectors (32 MiB of view)
    // This thread reads [first_, middle) and the other thread reads [middle, limit_), each into
    // its own vector and break, so neither thread writes the other's data.
    const std::uint64_t middle = first_ + (limit_ - first_) / 2;
    std::vector<std::uint8_t> second;
    std::optional<view_break> second_broken;
    std::error_code second_error;
    std::thread other;
    // Done only where the platform lets two threads read at offsets through one descriptor; a view
    // of 16383 sectors or fewer is read by one thread.
    if (limit_ - first_ >= halves_from && platform::reads_at_offsets_share_a_descriptor) {
        try {
            other = std::thread(
                [&] { second_error = read_kinds(f, middle, limit_, second, second_broken); });
        } catch (const std::system_error&) {
            // No thread to be had: this one reads it all.
        }
    }
    if (!other.joinable()) {
        if (auto e = read_kinds(f, first_, limit_, kinds_, broken_)) return e;
        mapped_ = true;
        return {};
    }
    const std::error_code first_error = read_kinds(f, first_, middle, kinds_, broken_);
    // Joined before any return, because the thread writes into locals of this call.
    other.join();
    if (first_error) return first_error;
    if (second_error) return second_error;
    // Appending the second half keeps kinds_ in sector order; a bad sector in the first half is
    // earlier, so it wins over one in the second half.
    kinds_.insert(kinds_.end(), second.begin(), second.end());
    if (!broken_) broken_ = second_broken;
    mapped_ = true;
    return {};
}

std::optional<std::uint64_t> raw_view::first_form2(std::uint64_t start, std::uint64_t end) const {
    // Cuts view offsets [start, end) to the view's sectors and returns the first Form 2 sector in
    // them according to the map, whether or not its subheaders agree.
    if (end <= start) return std::nullopt;
    const std::uint64_t from = std::max(sector_of(start), first_);
    const std::uint64_t to = std::min(sector_of(end - 1) + 1, end_sector());
    for (std::uint64_t s = from; s < to; ++s) {
        if ((kinds_[s - first_] & ~subheaders_differ) ==
            static_cast<std::uint8_t>(sector_kind::form2))
            return s;
    }
    return std::nullopt;
}

std::optional<view_break> raw_view::first_unreadable(std::uint64_t start, std::uint64_t end) const {
    // broken_ is the first bad sector of the whole view, so a range ending before it holds none,
    // and the scan can start at broken_ rather than at the range's start.
    if (end <= start || !broken_ || broken_->sector > sector_of(end - 1)) return std::nullopt;
    const std::uint64_t from = std::max(sector_of(start), first_);
    const std::uint64_t to = std::min(sector_of(end - 1) + 1, end_sector());
    for (std::uint64_t s = std::max(from, broken_->sector); s < to; ++s) {
        const auto k = static_cast<sector_kind>(kinds_[s - first_] & ~subheaders_differ);
        if (!readable(k)) return view_break{s, k};
    }
    return std::nullopt;
}

std::vector<view_break> raw_view::unreadable(std::size_t most) const {
    std::vector<view_break> out;
    if (!broken_) return out;
    for (std::uint64_t s = broken_->sector; s < end_sector() && out.size() < most; ++s) {
        const auto k = static_cast<sector_kind>(kinds_[s - first_] & ~subheaders_differ);
        if (!readable(k)) out.push_back({s, k});
    }
    return out;
}

std::string unreadable_text(const view_break& b) {
    // Only no_sync and other are unreadable, so any kind but no_sync is described as being of no
    // data mode.
    return "sector " + std::to_string(b.sector) +
           (b.kind == sector_kind::no_sync ? ", which has no sync pattern"
                                           : ", which is of no data mode");
}

std::optional<std::string> reader::unreadable_in(std::uint64_t start, std::uint64_t end) const {
    // A reader without a raw view has no sectors that could be bad.
    if (view_ == nullptr) return std::nullopt;
    if (auto b = view_->first_unreadable(start, end)) return unreadable_text(*b);
    return std::nullopt;
}

std::optional<unwritable_sector> raw_view::first_unwritable(std::uint64_t start,
                                                            std::uint64_t end) const {
    if (end <= start) return std::nullopt;
    const std::uint64_t from = std::max(sector_of(start), first_);
    const std::uint64_t to = std::min(sector_of(end - 1) + 1, end_sector());
    for (std::uint64_t s = from; s < to; ++s) {
        const std::uint8_t code = kinds_[s - first_];
        const auto k = static_cast<sector_kind>(code & ~subheaders_differ);
        // Only Mode 1 and Form 1 sectors have an EDC and parity that seal redoes, matching what
        // view_writer::write accepts. The reason names the kind, as in "a Mode 2 Form 2 sector".
        if (k != sector_kind::mode1 && k != sector_kind::form1)
            return unwritable_sector{s, std::string("a ") + kind_name(k) + " sector"};
        if (code & subheaders_differ)
            return unwritable_sector{s, "a Mode 2 sector whose two subheader copies differ"};
    }
    return std::nullopt;
}

std::error_code raw_view::read(platform::file& f, std::uint64_t at,
                               std::span<std::byte> into) const {
    if (into.empty()) return {};
    // The request must lie wholly in [first_ * 2048, size()). The length test subtracts after at
    // <= size() is known, so a large `at` cannot wrap the sum.
    if (at < first_ * user_data || at > size() || into.size() > size() - at) return io_error();
    std::uint64_t sector = sector_of(at);
    std::size_t within = static_cast<std::size_t>(at % user_data);
    std::byte one[raw_sector];
    std::unique_ptr<std::byte[]> many;
    while (!into.empty()) {
        // The number of sectors the rest of the request touches, at most 64: within 1000 with 3000
        // bytes wanted gives (1000 + 3000 + 2047) / 2048 = 2.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
            sectors_at_once, (within + into.size() + user_data - 1) / user_data));
        std::byte* buffer = one;
        if (want > 1) {
            // The 64-sector buffer is allocated only when a read spans more than one sector, and
            // then only once per call.
            if (!many) many.reset(new std::byte[sectors_at_once * raw_sector]);
            buffer = many.get();
        }
        // A read within one sector stops where the bytes wanted end.
        const std::size_t length =
            want > 1 ? want * raw_sector
                     : header_bytes + within + std::min(into.size(), user_data - within);
        // For within 100 and 50 bytes wanted, 24 + 100 + 50 = 174 bytes are read. That is enough
        // for either start of user data and for the 24 header bytes the kind comes from.
        if (auto e = f.read_exactly_at(sector * raw_sector, {buffer, length})) return e;
        for (std::size_t i = 0; i < want && !into.empty(); ++i, ++sector) {
            const std::byte* s = buffer + i * raw_sector;
            // The map gives the kind when there is one; otherwise the sector's own header does.
            const sector_kind k =
                mapped_ ? static_cast<sector_kind>(kinds_[sector - first_] & ~subheaders_differ)
                        : kind_of_header(s);
            if (!readable(k)) return io_error();
            const std::size_t take = std::min(into.size(), user_data - within);
            std::memcpy(into.data(), s + user_data_at(k) + within, take);
            into = into.subspan(take);
            // Only the first sector starts partway; every later one is taken from its start.
            within = 0;
        }
    }
    return {};
}

sector_range whole_sectors(std::uint64_t start, std::uint64_t end) noexcept {
    // Rounds view range [start, end) out to whole sectors and gives the view bounds, then the file
    // offset and length in raw bytes. Start 3000 and end 5000 cover sectors 1 and 2: view [2048,
    // 6144), file offset 2352, length 4704. end must exceed start.
    const std::uint64_t first = raw_view::sector_of(start);
    const std::uint64_t last = raw_view::sector_of(end - 1) + 1;
    return {first * user_data, last * user_data, first * raw_sector, (last - first) * raw_sector};
}

std::uint64_t view_offset_of_file(std::uint64_t file_offset) noexcept {
    // The offset within the sector is dropped: file offset 4804 lies in sector 2 and gives view
    // offset 4096.
    return file_offset / raw_sector * user_data;
}

std::unique_ptr<raw_view> open_view(platform::file& f, std::uint64_t file_size,
                                    const view_options& options, std::error_code& error) {
    // A null view with no error set means the file is read as plain bytes.
    if (options.as_bytes) return nullptr;
    std::uint64_t first = 0;
    std::uint64_t limit = file_size / raw_sector;
    if (options.track) {
        first = options.track->first_sector;
        if (options.track->end_sector) limit = std::min(limit, *options.track->end_sector);
        if (first >= limit) {
            // The track lies past the file's end: a view of nothing.
            return std::make_unique<raw_view>(first, first, layout::mode2);
        }
    } else if (!holds_raw_sectors(f, file_size, error)) {
        return nullptr;
    }
    // The layout is the mode of the first data sector: the volume
    // descriptor's, where there is one.
    layout kind = layout::mode2;
    // The track's sector 16 is probed, or its first sector when the track is shorter than 17
    // sectors; a mode byte of 1 gives Mode 1, anything else Mode 2.
    const std::uint64_t probe = first + 16 < limit ? first + 16 : first;
    std::uint8_t header[16];
    if ((error = f.read_exactly_at(probe * raw_sector, std::as_writable_bytes(std::span(header)))))
        return nullptr;
    if (header[15] == 1) kind = layout::mode1;
    auto view = std::make_unique<raw_view>(first, limit, kind);
    // When the map fails, the view is discarded and null comes back with the error.
    if (options.map && (error = view->map(f))) return nullptr;
    return view;
}

// Starts at the sector holding `start` and passes its first start % 2048 bytes; a start before the
// view begins at the view's first sector and skips nothing. split_ is where the layout puts user
// data: 16 for Mode 1, 24 otherwise.
view_stream::view_stream(platform::file& f, const raw_view& view, std::uint64_t start)
    : file_(f),
      next_(std::max(raw_view::sector_of(start), view.first_sector())),
      limit_(view.end_sector()),
      skip_(raw_view::sector_of(start) < view.first_sector()
                ? 0
                : static_cast<std::size_t>(start % user_data)),
      split_(view.sectors() == layout::mode1 ? 16 : 24) {}

namespace {
constexpr std::size_t whole_at_once = 511;  // two parts a sector, and one: 1023 a read
}  // namespace

platform::read_result view_stream::read_whole(std::byte* into, std::size_t sectors) {
    // The bytes between two sectors' user data (304 of them) go aside, and
    // each sector's user data straight into place: two parts a sector. The
    // user data is taken to start where the view's layout has it, and a
    // sector of the other layout is moved by 8 bytes after the read.
    constexpr std::size_t gap = raw_sector - user_data;
    const std::size_t split = split_;
    // gaps_ and parts_ are sized once, for the largest batch, and every later call reuses them.
    if (gaps_.empty()) {
        gaps_.resize(whole_at_once * gap);
        parts_.reserve(whole_at_once * 2 + 1);
    }
    parts_.clear();
    // With split s the file bytes land as follows: sector 0's first s bytes go to lead_. Then, for
    // each sector, its 2048 bytes at s go into place, and its last 304 - s bytes plus the next
    // sector's first s bytes go to its 304-byte gap slot. The last slot holds only 304 - s. In
    // all, sectors * 2352 bytes.
    parts_.push_back({lead_, split});
    for (std::size_t i = 0; i < sectors; ++i) {
        parts_.push_back({into + i * user_data, user_data});
        parts_.push_back({gaps_.data() + i * gap, i + 1 < sectors ? gap : gap - split});
    }
    platform::read_result got = file_.read_parts_at(next_ * raw_sector, parts_);
    if (got.error) return got;
    // A short read counts only whole sectors; a partial sector beyond them is read again from
    // next_ later.
    const std::size_t whole = got.count / raw_sector;
    if (whole == 0) return {0, io_error()};  // the file ended
    std::size_t done = 0;
    for (; done < whole; ++done) {
        std::byte* user = into + done * user_data;
        // The sector's first 24 bytes: before its user data, and for a
        // split at 16 the first 8 bytes read as user data.
        std::byte head[header_bytes];
        // Sector 0's head is lead_; sector k's head is the last `split` bytes of slot k - 1, at k
        // * gap - split.
        std::memcpy(head, done == 0 ? lead_ : gaps_.data() + done * gap - split, split);
        std::memcpy(head + split, user, header_bytes - split);
        const sector_kind k = kind_of_header(head);
        // A bad sector ends the batch before it; the sectors before it are delivered, and broken_
        // makes every later read fail.
        if (!readable(k)) {
            broken_ = view_break{next_ + done, k};
            break;
        }
        if (k == sector_kind::form2) note_form2(next_ + done);
        const std::size_t at = user_data_at(k);
        // A Mode 1 sector in a Mode 2 layout view: file bytes 24..2072 landed in place, so the
        // data moves up by 8 and the 8 bytes at 16 come back from the head.
        if (at < split) {
            std::memmove(user + 8, user, user_data - 8);
            std::memcpy(user, head + 16, 8);
        } else if (at > split) {
            std::memmove(user, user + 8, user_data - 8);
            std::memcpy(user + user_data - 8, gaps_.data() + done * gap, 8);
        }
    }
    next_ += done;
    if (done == 0) return {0, io_error()};
    return {done, {}};
}

void view_stream::note_form2(std::uint64_t sector) {
    // A sector read in two parts is noted once.
    if (!form2_.empty() && form2_.back().second >= sector) return;
    if (!form2_.empty() && form2_.back().second + 1 == sector)
        form2_.back().second = sector;
    else
        form2_.emplace_back(sector, sector);
}

std::error_code view_stream::carry_next() {
    // One whole sector is read, and its user data, from wherever its kind puts it, goes to carry_;
    // carried_ 0 means none of it has been handed out yet.
    std::byte sector[raw_sector];
    if (auto e = file_.read_exactly_at(next_ * raw_sector, sector)) return e;
    const sector_kind k = kind_of(sector_at(sector));
    if (!readable(k)) {
        broken_ = view_break{next_, k};
        return io_error();
    }
    if (k == sector_kind::form2) note_form2(next_);
    std::memcpy(carry_, sector + user_data_at(k), user_data);
    carried_ = 0;
    ++next_;
    return {};
}

platform::read_result view_stream::read(std::span<std::byte> into) {
    // failed_ and broken_ are sticky: once either is set, every read fails here.
    if (failed_ || broken_) return {0, io_error()};
    std::size_t count = 0;
    // A start inside a sector: that sector is carried, its first bytes passed.
    if (skip_ > 0 && next_ < limit_) {
        if (auto e = carry_next()) {
            // failed_ marks an I/O failure; a bad sector is already in broken_, so in either case
            // later reads stop at the check above.
            failed_ = !broken_;
            return {0, e};
        }
        carried_ = skip_;
        skip_ = 0;
    }
    // What is left of a sector read before, then whole sectors straight into
    // `into`, then the start of one more sector, whose rest is carried to
    // the next read: every read but the first and last parts of a sector
    // goes into place.
    for (;;) {
        // carried_ below 2048 means carry_ still holds bytes of its sector not yet handed out.
        if (carried_ < user_data) {
            const std::size_t take = std::min(into.size() - count, user_data - carried_);
            std::memcpy(into.data() + count, carry_ + carried_, take);
            carried_ += take;
            count += take;
        }
        // Full, or at the view's end; a count of 0 here tells the caller the stream has ended.
        if (count == into.size() || next_ >= limit_) return {count, {}};
        if (into.size() - count >= user_data) {
            // Whole sectors go straight into `into`, at most 511 a batch. For 5000 bytes with
            // nothing carried: 2 sectors give 4096 bytes, then one sector is carried for the last
            // 904, and its other 1144 wait for the next read.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(
                {whole_at_once, limit_ - next_, (into.size() - count) / user_data}));
            platform::read_result got = read_whole(into.data() + count, n);
            if (got.error) {
                // What came before is delivered; the error comes at the next read.
                if (count > 0) return {count, {}};
                failed_ = !broken_;
                return {0, got.error};
            }
            count += got.count * user_data;
            // A short batch stopped at a bad sector or at the file's end; what came is returned,
            // and the next read meets the rest.
            if (got.count < n) return {count, {}};
            continue;
        }
        if (auto e = carry_next()) {
            if (count > 0) return {count, {}};
            failed_ = !broken_;
            return {0, e};
        }
    }
}

std::uint64_t view_stream::pass(std::uint64_t limit,
                                const std::function<bool(std::span<const std::byte>)>& clean) {
    // Returns how many view bytes, at most `limit`, were passed over because `clean` accepted
    // them, without copying them anywhere. A pending skip or an earlier failure passes nothing.
    if (failed_ || broken_ || skip_ > 0) return 0;
    // The rest of a sector carried, when the groups looked for don't
    // straddle its end.
    std::uint64_t rest = 0;
    if (carried_ < user_data) {
        rest = user_data - carried_;
        // The carried rest must be a whole number of 4-byte groups, fit in the limit and be clean,
        // or nothing at all is passed.
        if (rest % 4 != 0 || rest > limit || !clean({carry_ + carried_, rest})) return 0;
        carried_ = user_data;
    }
    // Sectors read at once: few after a sector that wasn't clean, since a
    // stream may start in the first (they are then read again), more as the
    // sectors stay clean.
    constexpr std::uint64_t most_at_once = most_in_place;  // 512 KiB of view a call
    const std::uint64_t most = std::min({(limit - rest) / user_data, limit_ - next_, most_at_once});
    // The sector buffer is allocated on first use and kept for later calls.
    if (!in_place_)
        in_place_ = std::make_unique<platform::block_memory>(most_in_place * raw_sector);
    std::uint64_t passed = 0;
    // After each full chunk the next one doubles, up to most_in_place; a rejected sector resets
    // the size to fewest_in_place, so few sectors are read again.
    for (; passed < most; in_place_chunk_ = std::min(in_place_chunk_ * 2, most_in_place)) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_place_chunk_, most - passed));
        // A failed or short read is left to the next read to meet.
        if (file_.read_exactly_at(next_ * raw_sector, {in_place_->data(), want * raw_sector}))
            break;
        for (std::size_t i = 0; i < want; ++i) {
            const std::byte* sector = in_place_->data() + i * raw_sector;
            const sector_kind k = kind_of_header(sector);
            // Neither a bad nor a rejected sector is consumed: next_ still points at it, so the
            // next read meets it.
            if (!readable(k) || !clean({sector + user_data_at(k), user_data})) {
                in_place_chunk_ = fewest_in_place;
                return rest + passed * user_data;
            }
            if (k == sector_kind::form2) note_form2(next_);
            ++next_;
            ++passed;
        }
    }
    return rest + passed * user_data;
}

std::optional<std::uint64_t> view_stream::first_form2(std::uint64_t start,
                                                      std::uint64_t end) const {
    // Knows only the sectors this stream has read or passed; `to` is inclusive. The search finds
    // the first run ending at or after `from`. With runs (5, 8) and (12, 12), sectors 9 to 13 give
    // 12, and sectors 0 to 6 give 5.
    if (end <= start) return std::nullopt;
    const std::uint64_t from = raw_view::sector_of(start);
    const std::uint64_t to = raw_view::sector_of(end - 1);
    auto it = std::lower_bound(form2_.begin(), form2_.end(), from,
                               [](const auto& run, std::uint64_t s) { return run.second < s; });
    if (it == form2_.end() || it->first > to) return std::nullopt;
    return std::max(it->first, from);
}

// chunk_ is sized for 64 raw sectors; at_ is the view offset the next written byte goes to.
view_writer::view_writer(platform::file& f, std::uint64_t at)
    : file_(f), at_(at), chunk_(sectors_at_once * raw_sector) {}

std::error_code view_writer::load(std::uint64_t sector) {
    // The previous chunk's changes are sealed and written before it is replaced.
    if (auto e = finish()) return e;
    std::optional<std::uint64_t> size = file_.size();
    // The file's size is asked each time; a sector not wholly inside the file is an I/O error.
    if (!size || *size / raw_sector <= sector) return io_error();
    chunk_first_ = sector;
    chunk_count_ = static_cast<std::size_t>(
        std::min<std::uint64_t>(sectors_at_once, *size / raw_sector - sector));
    touched_ = 0;
    if (auto e = file_.read_exactly_at(
            sector * raw_sector,
            std::as_writable_bytes(std::span(chunk_.data(), chunk_count_ * raw_sector))))
        return e;
    return {};
}

std::error_code view_writer::write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const std::uint64_t sector = raw_view::sector_of(at_);
        // A chunk is loaded whenever at_'s sector lies outside the one held, so each chunk left
        // costs one seal and write.
        if (chunk_count_ == 0 || sector < chunk_first_ || sector >= chunk_first_ + chunk_count_) {
            if (auto e = load(sector)) return e;
        }
        const std::size_t i = static_cast<std::size_t>(sector - chunk_first_);
        std::uint8_t* s = chunk_.data() + i * raw_sector;
        const auto whole = std::span<const std::uint8_t, raw_sector>(s, raw_sector);
        const sector_kind k = kind_of(whole);
        // Sectors whose EDC and parity seal cannot redo are refused before any of their bytes
        // change; bytes already written to earlier sectors stay in the chunk.
        if ((k != sector_kind::mode1 && k != sector_kind::form1) ||
            (k == sector_kind::form1 && !subheaders_agree(whole)))
            return std::make_error_code(std::errc::operation_not_permitted);
        const std::size_t within = static_cast<std::size_t>(at_ % user_data);
        const std::size_t take = std::min(bytes.size(), user_data - within);
        std::memcpy(s + user_data_at(k) + within, bytes.data(), take);
        bytes = bytes.subspan(take);
        at_ += take;
        // touched_ is one past the highest sector changed, so finish seals and writes every sector
        // up to it, changed or not.
        touched_ = std::max(touched_, i + 1);
    }
    return {};
}

std::error_code view_writer::write_zeros(std::uint64_t n) {
    static const std::byte zeros[4096] = {};
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof zeros));
        if (auto e = write({zeros, k})) return e;
        n -= k;
    }
    return {};
}

std::error_code view_writer::finish() {
    if (touched_ == 0) return {};
    // Written bytes reach the file only here, when write loads another chunk or the caller calls
    // finish; seal recomputes each sector's EDC and parity from its new user data.
    for (std::size_t i = 0; i < touched_; ++i)
        seal(std::span<std::uint8_t, raw_sector>(chunk_.data() + i * raw_sector, raw_sector));
    const std::size_t n = touched_;
    touched_ = 0;
    // chunk_count_ 0 makes the next write load the chunk again from the file, which now holds
    // these sectors.
    chunk_count_ = 0;
    return file_.write_all_at(chunk_first_ * raw_sector,
                              std::as_bytes(std::span(chunk_.data(), n * raw_sector)));
}

std::error_code sectors_with_bad_edc(platform::file& f, const raw_view& view, std::uint64_t start,
                                     std::uint64_t end, std::vector<std::uint64_t>& bad) {
    if (end <= start) return {};
    std::vector<std::byte> buffer(sectors_at_once * raw_sector);
    // Covers sectors from the one holding start to the one holding end - 1, cut at the view's end.
    // Each sector whose EDC fails is appended to `bad`, which is not cleared first; edc_matches
    // passes every sector but Mode 1 and Form 1.
    const std::uint64_t last = std::min(raw_view::sector_of(end - 1) + 1, view.end_sector());
    for (std::uint64_t s = raw_view::sector_of(start); s < last;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(sectors_at_once, last - s));
        if (auto e = f.read_exactly_at(s * raw_sector, {buffer.data(), n * raw_sector})) return e;
        for (std::size_t i = 0; i < n; ++i)
            if (!edc_matches(sector_at(buffer.data() + i * raw_sector))) bad.push_back(s + i);
        s += n;
    }
    return {};
}

}  // namespace quibrel::image
