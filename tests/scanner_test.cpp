// The fast scanner against the group-by-group model, on a table of seed cases
// run at every buffer size and padding, and on random inputs.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mpeg/group_search.hpp"
#include "scan_model.hpp"

namespace quibrel::testing {
namespace {

// As an endbyte this means the whole input: the model's loop test `offset <= endbyte` then never
// fails, so a scan ends only on a short or failed read. As a write budget it means no limit.
constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();

// Builds inputs from codes and filler.
struct input_builder {
    // Bytes accumulate in call order, so each code's offset is the total length of what came
    // before it. For example, `fill(8).S()` puts the start code at 8, which is on the 4-byte grid.
    bytes data;
    input_builder& code(const group& g) {
        data.insert(data.end(), g.begin(), g.end());
        return *this;
    }
    // Each of these appends one whole 4-byte group, either the start code or the end code.
    input_builder& S() { return code(pack_start_code); }
    input_builder& E() { return code(program_end_code); }
    // The filler byte can be chosen, which lets a test pad by any length and so move later codes
    // on or off the grid.
    input_builder& fill(std::size_t n, std::uint8_t value = 0x11) {
        data.insert(data.end(), n, std::byte{value});
        return *this;
    }
    // Appends exact byte values, used to build groups that come close to a code without being one.
    input_builder& raw(std::initializer_list<std::uint8_t> values) {
        for (auto v : values) data.push_back(std::byte{v});
        return *this;
    }
};

// The table's view of one stream; `copied` is compared with the recorded content's size, not with
// end minus start.
struct expected_stream {
    std::uint64_t start, end;
    stream_end how;
    std::uint64_t copied;  // bytes in the extracted file
};

// With every default kept, a case scans the whole input from 0 with no read error, no refusals and
// unlimited writes, and expects `finished` with no streams.
struct seed_case {
    std::string name;
    bytes input;
    std::uint64_t startbyte = 0;
    std::uint64_t endbyte = all;  // all: the whole input
    std::uint64_t error_at = no_error;
    std::set<std::uint64_t> refuse_create = {};
    std::uint64_t write_budget = all;
    scan_result result = scan_result::finished;
    std::vector<expected_stream> streams = {};
};

using E = stream_end;

// Built afresh on each call, so every test and `padded` get their own copies. Worked example for
// "read error inside a stream": the groups at 0 and 4 are copied (8 bytes), the read at 8 gets 2
// bytes and then the error, so the stream ends at 10 with `read_error`.
std::vector<seed_case> seed_cases() {
    // A fresh builder for each row, so no row's bytes leak into the next.
    auto b = [] { return input_builder{}; };
    // One case a row or two reads best as a table; fields left out keep
    // their defaults (the whole input, no read error, nothing refused).
    // clang-format off
    return {
        {.name = "empty input", .input = {}},
        {.name = "one stream", .input = b().fill(8).S().fill(4).E().fill(4).data,
         .streams = {{8, 20, E::complete, 12}}},
        {.name = "shortest stream is two groups", .input = b().S().E().data,
         .streams = {{0, 8, E::complete, 8}}},
        {.name = "a start code off the group grid is not seen",
         .input = b().fill(2).S().fill(2).data},
        {.name = "the grid follows startbyte", .input = b().fill(2).S().fill(4).E().data,
         .startbyte = 2, .streams = {{2, 14, E::complete, 12}}},
        {.name = "back to back streams", .input = b().S().fill(4).E().S().E().data,
         .streams = {{0, 12, E::complete, 12}, {12, 20, E::complete, 8}}},
        {.name = "later packs are data", .input = b().S().fill(4).S().fill(4).S().E().data,
         .streams = {{0, 24, E::complete, 24}}},
        {.name = "an end code off the grid is data",
         .input = b().S().fill(2).E().fill(2).E().fill(4).data,
         .streams = {{0, 16, E::complete, 16}}},
        {.name = "an end code alone starts nothing", .input = b().E().fill(4).E().data},
        {.name = "stream cut by the end of input", .input = b().S().fill(8).data,
         .streams = {{0, 12, E::end_of_input, 12}}},
        {.name = "a trailing partial group counts in the size only",
         .input = b().S().fill(8).fill(2).data, .streams = {{0, 14, E::end_of_input, 12}}},
        {.name = "the scan ends with a cut stream", .input = b().S().fill(5).S().E().data,
         .streams = {{0, 17, E::end_of_input, 16}}},
        {.name = "a stream at endbyte is copied whole", .input = b().fill(4).S().fill(4).E().data,
         .endbyte = 4, .streams = {{4, 16, E::complete, 12}}},
        {.name = "endbyte inside a group still examines it", .input = b().fill(4).S().E().data,
         .endbyte = 7, .streams = {{4, 12, E::complete, 8}}},
        {.name = "a start code past endbyte is not found", .input = b().fill(4).S().E().data,
         .endbyte = 3},
        {.name = "the scan resumes after a stream, then stops at endbyte",
         .input = b().S().fill(8).E().S().E().data, .endbyte = 4,
         .streams = {{0, 16, E::complete, 16}}},
        {.name = "startbyte above endbyte reads nothing", .input = b().S().E().data, .startbyte = 8,
         .endbyte = 4},
        {.name = "startbyte inside a stream", .input = b().S().fill(4).S().fill(4).E().data,
         .startbyte = 4, .streams = {{8, 20, E::complete, 12}}},
        {.name = "startbyte past the end", .input = b().S().E().data, .startbyte = 100},
        {.name = "a partial group never matches a stale buffer",
         .input = b().raw({0x11, 0x11, 0x11, 0xBA}).raw({0x00, 0x00, 0x01}).data},
        {.name = "a refused file resumes inside its stream", .input = b().S().fill(4).S().E().data,
         .refuse_create = {0}, .streams = {{0, 4, E::not_created, 0}, {8, 16, E::complete, 8}}},
        {.name = "read error inside a stream", .input = b().S().fill(8).E().data, .error_at = 10,
         .result = scan_result::read_error, .streams = {{0, 10, E::read_error, 8}}},
        {.name = "read error between streams", .input = b().fill(8).S().E().data, .error_at = 4,
         .result = scan_result::read_error},
        {.name = "read error past endbyte is never met", .input = b().fill(16).data, .endbyte = 0,
         .error_at = 4},
        {.name = "read error after a stream that ends past endbyte",
         .input = b().S().E().fill(8).data, .endbyte = 0, .error_at = 8,
         .streams = {{0, 8, E::complete, 8}}},
        {.name = "read error at the first group", .input = b().S().E().data, .error_at = 0,
         .result = scan_result::read_error},
        {.name = "failed write stops the scan", .input = b().S().fill(8).E().S().E().data,
         .write_budget = 4, .result = scan_result::sink_stopped},
    };
    // clang-format on
}

// The streams a sink recorded, in the table's terms.
std::vector<expected_stream> summary(const recording_sink& sink) {
    // Content size stands in for the bytes, because the table records only how much was copied.
    std::vector<expected_stream> out;
    for (const auto& s : sink.streams) {
        // A stream whose write failed has its content cleared by the sink, so it drops out. This
        // is why "failed write stops the scan" expects no streams at all.
        if (s.write_failed) continue;
        out.push_back({s.record.start, s.record.end, s.record.how, s.content.size()});
    }
    return out;
}

// Lets gtest compare vectors of expected streams field by field.
bool operator==(const expected_stream& a, const expected_stream& b) {
    return a.start == b.start && a.end == b.end && a.how == b.how && a.copied == b.copied;
}
// Used by gtest to print both sides when a comparison fails.
std::ostream& operator<<(std::ostream& os, const expected_stream& s) {
    return os << "{" << s.start << ", " << s.end << ", how " << static_cast<int>(s.how) << ", "
              << s.copied << " bytes}";
}

// Moves a case `pad` bytes into the input, filler in front.
seed_case padded(seed_case c, std::uint64_t pad) {
    // The 0xEE bytes are never scanned, because `startbyte` moves past them. Moving the start
    // changes where the data falls relative to buffer and block edges while keeping every code on
    // the same grid relative to `startbyte`.
    c.input.insert(c.input.begin(), pad, std::byte{0xEE});
    c.startbyte += pad;
    // The sentinels stay as they are: `all + pad` would wrap around to a small number and cut the
    // scan short.
    if (c.endbyte != all) c.endbyte += pad;
    if (c.error_at != no_error) c.error_at += pad;
    // Refusals are keyed by a stream's start offset, so they must shift along with the streams.
    std::set<std::uint64_t> refused;
    for (auto r : c.refuse_create) refused.insert(r + pad);
    c.refuse_create = refused;
    // Only offsets move; `copied` and `how` stay the same at every padding.
    for (auto& s : c.streams) {
        s.start += pad;
        s.end += pad;
    }
    return c;
}

// Only the refusal set and the write budget come from the case; `refuse_if` stays empty.
void configure(recording_sink& sink, const seed_case& c) {
    sink.refuse_create = c.refuse_create;
    sink.write_budget = c.write_budget;
}

// Checks the model against the hand-written table. The table anchors the model, and the model then
// serves as the answer key for the scanner tests.
TEST(ScanModel, AgreesWithEverySeedCase) {
    for (const auto& c : seed_cases()) {
        SCOPED_TRACE(c.name);
        memory_input input{c.input, c.error_at};
        recording_sink sink;
        configure(sink, c);
        EXPECT_EQ(model_scan(input, sink, c.startbyte, c.endbyte), c.result);
        EXPECT_EQ(summary(sink), c.streams);
    }
}

// Every seed case at every padding from 0 to 7, with the model's answer:
// check(case, padding, input, the model's sink, the model's result).
template <class Check>
void for_each_padded_case(Check check) {
    // The model runs once for each padded case, and every scanner configuration in `check` is
    // compared with that one answer.
    for (const auto& original : seed_cases()) {
        for (std::uint64_t pad = 0; pad < 8; ++pad) {
            const seed_case c = padded(original, pad);
            memory_input input{c.input, c.error_at};
            recording_sink expected;
            configure(expected, c);
            const scan_result want = model_scan(input, expected, c.startbyte, c.endbyte);
            check(c, pad, input, expected, want);
        }
    }
}

// A read size of 0 lets the source fill whatever is asked. Reads of 1 and 5 force short reads, and
// 5, not being a multiple of 4, splits groups across reads.
const std::size_t read_sizes[] = {0, 1, 5};
// Sources that read only (0), and sources that pass over bytes between
// streams in units of these sizes, as a raw image's sectors do.
const std::size_t pass_units[] = {0, 4, 8, 20};

// This is a nested sweep: for each of 8 paddings, 4 buffer sizes × 3 read sizes × 4 pass units are
// run.
TEST(Scanner, MatchesModelAtEveryBufferSizePaddingAndReadSize) {
    // Buffers of one, two and three groups make codes and streams cross buffer edges often.
    const std::size_t buffer_sizes[] = {4, 8, 12, default_buffer_size};
    for_each_padded_case([&](const seed_case& c, std::uint64_t pad, const memory_input& input,
                             const recording_sink& expected, scan_result want) {
        // Confirms that padding only shifted the model's answer. An ASSERT inside the lambda
        // returns from the lambda alone, so the remaining cases still run.
        ASSERT_EQ(summary(expected), c.streams) << c.name << " with padding " << pad;
        for (std::size_t buffer : buffer_sizes) {
            for (std::size_t chunk : read_sizes) {
                for (std::size_t unit : pass_units) {
                    SCOPED_TRACE(c.name + ", padding " + std::to_string(pad) + ", buffer " +
                                 std::to_string(buffer) + ", reads of " + std::to_string(chunk) +
                                 ", passing units of " + std::to_string(unit));
                    // A fresh source for each run, because the source keeps its own position,
                    // which starts at `c.startbyte`.
                    memory_source source(input, c.startbyte, chunk, unit);
                    recording_sink actual;
                    configure(actual, c);
                    EXPECT_EQ(scan_range(source, actual, c.startbyte, c.endbyte, buffer), want);
                    // Compares whole recorded streams, including bytes and the misplaced and
                    // write-failed flags, not just the summary.
                    EXPECT_EQ(actual.streams, expected.streams);
                }
            }
        }
    });
}

// Random inputs dense with codes, on and off the grid, with random ranges,
// read errors, refused files and failed writes.
// Random choices for the tables below, from a fixed seed.
class random_picks {
public:
    // A fixed seed makes every round reproducible from the round number that failures print.
    explicit random_picks(std::uint64_t seed) : rng_(seed) {}
    // Both bounds are inclusive: `pick(0, 3) == 0` holds in one draw of four.
    std::uint64_t operator()(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
    }

    // Up to `most_pieces` pieces: start codes, end codes, random bytes and,
    // with `zero_runs`, runs of zeros (codes off the grid).
    bytes dense_input(std::uint64_t most_pieces, bool zero_runs) {
        // An alias, so that draws read as `pick(lo, hi)`.
        auto& pick = *this;
        bytes data;
        // The number of pieces can be zero, so empty inputs occur.
        for (std::uint64_t i = pick(0, most_pieces); i > 0; --i) {
            // Kinds 0 and 1 are codes. Kind 2 is a zero run only when `zero_runs` is set, and
            // otherwise falls through to random bytes. Random lengths of 1 to 9 bytes keep moving
            // later codes on and off the grid.
            const std::uint64_t kind = pick(0, zero_runs ? 5 : 4);
            if (kind == 0) {
                data.insert(data.end(), pack_start_code.begin(), pack_start_code.end());
            } else if (kind == 1) {
                data.insert(data.end(), program_end_code.begin(), program_end_code.end());
            } else if (kind == 2 && zero_runs) {
                // Runs of 1 to 3 zeros next to other bytes can form near-codes that straddle
                // groups.
                data.insert(data.end(), pick(1, 3), std::byte{0});
            } else {
                for (std::uint64_t n = pick(1, 9); n > 0; --n)
                    data.push_back(std::byte(pick(0, 255)));
            }
        }
        return data;
    }

    // Now and then a few refused starts among the first `len` bytes.
    void refusals(std::set<std::uint64_t>& refused, std::uint64_t len) {
        // In one call out of four, adds 1 to 4 offsets drawn from [0, len]. Duplicates collapse in
        // the set, and an offset counts only where a start-code group begins.
        auto& pick = *this;
        if (pick(0, 3) != 0) return;
        for (std::uint64_t k = pick(1, 4); k > 0; --k) refused.insert(pick(0, len));
    }

private:
    std::mt19937_64 rng_;
};

TEST(Scanner, MatchesModelOnRandomInputs) {
    random_picks pick(20261211);
    for (int round = 0; round < 4000; ++round) {
        bytes data = pick.dense_input(40, true);
        const std::uint64_t len = data.size();
        // In one round of four there is a read error at a point up to 4 bytes past the end, where
        // it may never be met.
        memory_input input{data, pick(0, 3) == 0 ? pick(0, len + 4) : no_error};
        // The start is mostly 0 to 3, which covers every grid phase; in one round of eight it can
        // be anywhere up to 8 bytes past the end.
        const std::uint64_t startbyte = pick(0, 7) == 0 ? pick(0, len + 8) : pick(0, 3);
        // In one round of three the range is limited.
        const std::uint64_t endbyte = pick(0, 2) == 0 ? pick(0, len + 8) : all;
        recording_sink expected;
        pick.refusals(expected.refuse_create, len);
        // In one round of six there is a write budget no larger than the input, so a write failure
        // is likely when streams exist.
        if (pick(0, 5) == 0) expected.write_budget = pick(0, len);
        recording_sink actual;
        // The scanner's sink gets exactly the model's rules.
        actual.refuse_create = expected.refuse_create;
        actual.write_budget = expected.write_budget;

        // Sizes from 1 to 40 include buffers that are not a multiple of 4.
        const std::size_t buffer = pick(0, 3) == 0 ? default_buffer_size : pick(1, 40);
        const std::size_t chunk = pick(0, 2) == 0 ? pick(1, 7) : 0;
        // Units are 0 or a multiple of 4 from 4 to 24, as `memory_source` expects.
        const std::size_t unit = pick(0, 1) == 0 ? 0 : 4 * pick(1, 6);
        memory_source source(input, startbyte, chunk, unit);
        // The model reads `input` directly; only the scanner goes through the source, with its
        // short reads and passing.
        scan_result want = model_scan(input, expected, startbyte, endbyte);
        scan_result got = scan_range(source, actual, startbyte, endbyte, buffer);
        ASSERT_EQ(got, want) << "round " << round;
        ASSERT_EQ(actual.streams, expected.streams)
            << "round " << round << ", startbyte " << startbyte << ", endbyte " << endbyte
            << ", buffer " << buffer << ", reads of " << chunk << ", units of " << unit;
    }
}

// The pieces of a disc's files bound every stream: a stream without an end
// code in its piece ends with the last group that starts inside it, and the
// scan goes on from there; on one thread and on two, against the model.
TEST(Scanner, PiecesBoundStreamsAsTheModelDoes) {
    random_picks pick(20261213);
    // Counts the streams the model ends with `end_of_piece`, so that the check after the loop
    // proves the pieces really cut streams.
    std::size_t cut_by_pieces = 0;
    for (int round = 0; round < 3000; ++round) {
        bytes data = pick.dense_input(40, false);
        const std::uint64_t len = data.size();
        // There are no read errors here, so piece ends and end codes are the only things that end
        // streams.
        memory_input input{data, no_error};
        std::vector<std::uint64_t> pieces;
        // Boundaries ascend from 1 to 9 in steps of 1 to 24 and reach past the input's end. They
        // must be sorted, because the model finds a stream's piece end with `upper_bound`.
        for (std::uint64_t at = pick(1, 9); at < len + 8; at += pick(1, 24)) pieces.push_back(at);
        const std::uint64_t startbyte = pick(0, 3);
        const std::uint64_t endbyte = pick(0, 2) == 0 ? pick(0, len + 8) : all;
        recording_sink expected;
        // The model gets the pieces, so a stream ends at the first group boundary at or past the
        // end of the piece its start group began in.
        const scan_result want = model_scan(input, expected, startbyte, endbyte, pieces);
        for (const auto& st : expected.streams)
            cut_by_pieces += st.record.how == stream_end::end_of_piece ? 1 : 0;

        recording_sink actual;
        const std::size_t buffer = pick(0, 3) == 0 ? default_buffer_size : pick(1, 40);
        // Reads are short in one round of three; the pass unit is 0 to 16.
        memory_source source(input, startbyte, pick(0, 2) == 0 ? pick(1, 7) : 0, 4 * pick(0, 4));
        ASSERT_EQ(scan_range(source, actual, startbyte, endbyte, buffer, pieces), want);
        ASSERT_EQ(actual.streams, expected.streams) << "round " << round << ", buffer " << buffer;

        // A second run with the same pieces on two threads. The opener reads refusals from `both`,
        // which has none.
        recording_sink both;
        recording_opener opener(both);
        recording_writer writer(both, input);
        memory_source again(input, startbyte, 0, 4 * pick(0, 4));
        // A ring of two blocks of 4 to 24 bytes keeps the scanner waiting on the writer.
        const scan_result two = scan_pipelined(again, opener, writer, startbyte, endbyte,
                                               {.block_size = 4 * pick(1, 6), .blocks = 2}, pieces);
        ASSERT_EQ(two, want) << "round " << round;
        ASSERT_EQ(both.streams, expected.streams) << "round " << round << " on two threads";
    }
    // Checks that the random rounds actually produce piece-cut streams.
    EXPECT_GT(cut_by_pieces, 1000u);  // the rounds do cut streams
    // A piece that ends inside a stream's start-code group: the stream is
    // that group alone.
    memory_input one{{std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0xBA}, std::byte{7},
                      std::byte{7}, std::byte{7}, std::byte{7}},
                     no_error};
    // The input is a start-code group at 0 followed by 4 bytes. In the model, `upper_bound` of 0
    // gives the boundary 2. After the start group the offset is 4, which is at least 2, so the
    // stream ends there and the scan resumes at 4.
    recording_sink sink;
    memory_source source(one, 0);
    const std::vector<std::uint64_t> pieces{2};
    EXPECT_EQ(scan_range(source, sink, 0, all, default_buffer_size, pieces), scan_result::finished);
    ASSERT_EQ(sink.streams.size(), 1u);
    EXPECT_EQ(sink.streams[0].record.end, 4u);
    // The result is `finished`, because the bytes at 4 to 8 form no code and the read at 8 comes
    // back empty.
    EXPECT_EQ(sink.streams[0].record.how, stream_end::end_of_piece);
}

// ---- on two threads ----

// One scan on two threads: the recording sink's halves, a ring of `blocks`
// blocks of `block` bytes. The result, the streams, and whether any piece
// came from a block already read into again.
struct two_thread_scan {
    // These are filled in by `scan_on_two_threads`.
    scan_result result;
    recording_sink sink;
    bool stale;
};

// The opener and writer share `out.sink`, so refusals are answered and streams are recorded in one
// place.
two_thread_scan scan_on_two_threads(const memory_input& input, const recording_sink& rules,
                                    std::uint64_t startbyte, std::uint64_t endbyte,
                                    std::size_t chunk, pipeline_shape shape,
                                    std::chrono::milliseconds dawdle = {}, std::size_t unit = 0) {
    // The result is a placeholder until the scan returns.
    two_thread_scan out{scan_result::finished, {}, false};
    // Only refusals and the budget are copied from `rules`; its streams are not.
    out.sink.refuse_create = rules.refuse_create;
    out.sink.write_budget = rules.write_budget;
    recording_opener opener(out.sink);
    recording_writer writer(out.sink, input, dawdle);
    memory_source source(input, startbyte, chunk, unit);
    // No pieces are passed, so only end codes, input ends and read errors end streams.
    out.result = scan_pipelined(source, opener, writer, startbyte, endbyte, shape);
    // Set by the writer if any piece differed from the input bytes at its offset.
    out.stale = writer.stale;
    return out;
}

// Each shape is {block size, number of blocks}.
TEST(ScannerOnTwoThreads, MatchesModelAtEveryBlockSizePaddingAndReadSize) {
    const pipeline_shape shapes[] = {{4, 2}, {8, 3}, {12, 2}, {64, 4}, {default_buffer_size, 4}};
    for_each_padded_case([&](const seed_case& c, std::uint64_t pad, const memory_input& input,
                             const recording_sink& expected, scan_result want) {
        for (const auto& shape : shapes) {
            for (std::size_t chunk : read_sizes) {
                // The sum picks a pass unit from `pass_units`. For example, blocks of 8 with reads
                // of 5 give (5 + 8) % 4 = 1, which is unit 4.
                const std::size_t unit = pass_units[(chunk + shape.block_size) % 4];
                SCOPED_TRACE(c.name + ", padding " + std::to_string(pad) + ", blocks of " +
                             std::to_string(shape.block_size) + ", reads of " +
                             std::to_string(chunk) + ", passing units of " + std::to_string(unit));
                const two_thread_scan got = scan_on_two_threads(input, expected, c.startbyte,
                                                                c.endbyte, chunk, shape, {}, unit);
                EXPECT_EQ(got.result, want);
                EXPECT_EQ(got.sink.streams, expected.streams);
                // Every piece the writer received matched the input at its offset, so no block was
                // overwritten before its bytes were taken.
                EXPECT_FALSE(got.stale);
            }
        }
    });
}

// Random inputs as above, with a writer that dawdles at its first piece
// now and then, so that the scanner runs ahead until the ring is full: a
// failed write then lies behind reads, read errors and refusals that the
// run must not show.
TEST(ScannerOnTwoThreads, MatchesModelOnRandomInputs) {
    // This uses its own seed, separate from the other random tests.
    random_picks pick(20261212);
    for (int round = 0; round < 1500; ++round) {
        bytes data = pick.dense_input(60, false);
        const std::uint64_t len = data.size();
        memory_input input{data, pick(0, 3) == 0 ? pick(0, len + 4) : no_error};
        const std::uint64_t startbyte = pick(0, 3);
        const std::uint64_t endbyte = pick(0, 2) == 0 ? pick(0, len + 8) : all;
        recording_sink expected;
        pick.refusals(expected.refuse_create, len);
        if (pick(0, 3) == 0) expected.write_budget = pick(0, len);
        // Blocks of 4 to 24 bytes, in rings of 2 to 4 blocks.
        const pipeline_shape shape{4 * pick(1, 6), pick(2, 4)};
        const std::size_t chunk = pick(0, 2) == 0 ? pick(1, 7) : 0;
        // In about one round of 21, the writer sleeps 2 ms at its first piece.
        const auto dawdle = std::chrono::milliseconds(pick(0, 20) == 0 ? 2 : 0);
        // The model runs with the same refusals and budget that `scan_on_two_threads` copies from
        // `expected`.
        const scan_result want = model_scan(input, expected, startbyte, endbyte);
        const std::size_t unit = 4 * pick(0, 4);
        const two_thread_scan got =
            scan_on_two_threads(input, expected, startbyte, endbyte, chunk, shape, dawdle, unit);
        ASSERT_EQ(got.result, want) << "round " << round << ", units of " << unit;
        ASSERT_EQ(got.sink.streams, expected.streams)
            << "round " << round << ", endbyte " << endbyte << ", blocks of " << shape.block_size
            << " x " << shape.blocks << ", reads of " << chunk;
        ASSERT_FALSE(got.stale) << "round " << round;
    }
}

// 100,000 streams of 16 bytes, each its own: thousands of pieces in flight, a full queue
// and a full ring, against the model.
TEST(ScannerOnTwoThreads, AHundredThousandTinyStreams) {
    // Each stream is exactly 16 bytes: the start code, 3 number bytes, 5 filler bytes and the end
    // code. Starts therefore fall at every multiple of 16.
    bytes data;
    for (int k = 0; k < 100000; ++k) {
        data.insert(data.end(), pack_start_code.begin(), pack_start_code.end());
        // The stream's number, so that every stream differs.
        for (int i = 0; i < 3; ++i) data.push_back(std::byte(k >> (8 * i)));
        // Five bytes of filler bring the stream to 16 bytes once the end code is added.
        data.insert(data.end(), 5, std::byte{0x5A});
        data.insert(data.end(), program_end_code.begin(), program_end_code.end());
    }
    // There is no read error: `error_at` keeps its default.
    memory_input input{data};
    recording_sink expected;
    // Two refused starts. Each is recorded as `not_created` ending 4 bytes after its start. The
    // scan resumes inside that stream and finds no new start there, so the count stays at 100,000
    // records.
    expected.refuse_create = {16 * 500, 16 * 70000};
    const scan_result want = model_scan(input, expected, 0, all);
    ASSERT_EQ(expected.streams.size(), 100000u);
    // Covers the default shape and a two-block ring of 4096 bytes.
    for (const pipeline_shape shape : {pipeline_shape{}, pipeline_shape{4096, 2}}) {
        SCOPED_TRACE(shape.block_size);
        const two_thread_scan got =
            scan_on_two_threads(input, expected, 0, all, 0, shape, std::chrono::milliseconds(20));
        EXPECT_EQ(got.result, want);
        // EXPECT_TRUE on `==` instead of EXPECT_EQ, so a failure does not print two vectors of
        // 100,000 streams.
        EXPECT_TRUE(got.sink.streams == expected.streams);
        EXPECT_FALSE(got.stale);
    }
}

TEST(FindGroup, AgreesWithPortableSearchAtEveryPlaceAndLength) {
    // The 64 spare bytes let shifts up to 60 still hold 256 bytes. Together with alignas(64), this
    // tries every 4-byte alignment within a 64-byte line.
    alignas(64) std::byte buffer[256 + 64];
    const std::uint32_t code = as_word(pack_start_code);
    for (std::size_t shift = 0; shift < 64; shift += 4) {
        for (std::size_t n = 0; n <= 256; n += 4) {
            std::fill(std::begin(buffer), std::end(buffer), std::byte{0});
            std::byte* p = buffer + shift;
            // Returning `n` means no group was found, as with a length of 0.
            ASSERT_EQ(find_group(p, n, code), n);
            for (std::size_t at = 0; at < n; at += 4) {
                // The code at `at`, with a second copy right after it when room allows, so only
                // the first match is correct.
                std::memcpy(p + at, pack_start_code.data(), 4);
                if (at + 8 <= n) std::memcpy(p + at + 4, pack_start_code.data(), 4);
                ASSERT_EQ(find_group(p, n, code), at) << "shift " << shift << ", n " << n;
                // The portable search must give the same first match.
                ASSERT_EQ(find_group_portable(p, n, code), at);
                // Clears the placed codes, so each position is tested alone.
                std::fill(p, p + n, std::byte{0});
            }
            // A code that straddles two groups is not seen.
            if (n >= 8) {
                // At offset 2 the code straddles groups 0 and 1; `n >= 8` keeps both groups inside
                // the searched length.
                std::memcpy(p + 2, pack_start_code.data(), 4);
                ASSERT_EQ(find_group(p, n, code), n);
            }
        }
    }
}

}  // namespace
}  // namespace quibrel::testing
