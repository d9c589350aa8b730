// The splice: an encoder's output made into OUT's GOPs (ORIGINAL's sequence
// header block, time codes, display flags), and OUT's video from ORIGINAL's
// kept GOPs and the runs' bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hardsub/encode_command.hpp"

namespace quibrel::hardsub::engine {

// The sequence header block in force at ORIGINAL's GOP `g`: its own, or the
// last one before it.
std::span<const std::uint8_t> sequence_block(const movie& m, std::size_t g);

// The ORIGINAL GOP whose shown pictures hold display index `d`.
std::size_t gop_showing(const movie& m, std::uint64_t d);

// A GOP header's time code for a GOP whose first shown picture is `shown`:
// ORIGINAL's own where one of its GOPs starts there, else counted on from
// ORIGINAL's first.
void put_time_code(const movie& m, std::span<std::uint8_t> es, std::size_t at,
                   std::uint64_t shown_first, bool closed);

// The encoded pictures as OUT's video holds them: ORIGINAL's sequence
// header block before every GOP, ffmpeg's own left out; each GOP's time code
// by the rules and closed_gop as encoded; every vbv_delay 0xFFFF, or with
// `delays` (a constant-rate movie re-encoded whole) by the rate from
// ORIGINAL's first picture; and each picture's field order and frame kind as
// ORIGINAL shows it. `v` is the encode taken apart, `read(from, to)` gives
// its bytes [from, to), and `put` takes OUT's pieces in order, a GOP at a
// time; `gop_at`, if given, gets where each GOP starts among them (and,
// last, their end).
void splice_gops(const movie& m, const layout& l, const video_syntax& v, std::uint64_t size,
                 const std::function<bytes(std::size_t, std::size_t)>& read,
                 const std::function<void(std::span<const std::uint8_t>)>& put,
                 const std::string& name, bool delays, std::vector<std::size_t>* gop_at);

// A run's encode, held whole (a run is a few GOPs), spliced.
bytes splice_encoded(const movie& m, const layout& l, const bytes& encoded, const std::string& name,
                     std::vector<std::size_t>* gop_at = nullptr);

// The whole movie's encode, in file `from`, spliced into file `into` a GOP
// at a time, never held whole; ORIGINAL's end code, if it ends with one,
// after it. Its size.
std::uint64_t splice_file(const movie& m, const layout& l, const std::string& from,
                          const std::string& into, const std::string& name, bool delays,
                          bool end_code = true, std::vector<std::size_t>* gop_at = nullptr);

bytes splice_run(const movie& m, const planned_run& r, bytes encoded, const std::string& name,
                 std::vector<std::size_t>* gop_at = nullptr);

// The run's spliced bytes, kept in a file of the temporary folder.
void keep(planned_run& r, std::span<const std::uint8_t> es, const std::string& folder);

// ORIGINAL's GOP `g` after a run that took its leading B-pictures: it
// starts with its I-picture, is closed, and its temporal references drop by
// the pictures taken.
bytes closed_after_run(const movie& m, std::size_t g);

std::uint64_t splice_into(const movie& m, const std::vector<planned_run>& runs,
                          const std::string& into);

// Whether a run carries over the sequence end code that closes ORIGINAL's
// last GOP of it (one inside the run is not carried over).
bool carries_end_code(const movie& m, const planned_run& r);

}  // namespace quibrel::hardsub::engine
