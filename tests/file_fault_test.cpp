// Failure paths inside the process: the file layer takes an injected fault
// (short writes, a full disk, EIO, a broken pipe after N bytes), and the
// position file's writer and the extractor must report it, keep its cause
// and leave nothing half-written. No root and no special file system needed.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "extract/extractor.hpp"
#include "extract/file_source.hpp"
#include "extract/pipeline.hpp"
#include "platform/copy.hpp"
#include "posfile/writer.hpp"
#include "scan_model.hpp"
#include "support/tool_runner.hpp"

namespace quibrel::testing {
namespace {

using platform::write_fault;

struct fault_row {
    const char* name;
    write_fault::kind_type kind;
    std::uint64_t after_bytes;
    bool short_writes;
    std::errc cause;  // what the caller must be told, when the kind is not none
};

const fault_row rows[] = {
    {"short writes only", write_fault::none, 0, true, {}},
    {"disk full at once", write_fault::no_space, 0, false, std::errc::no_space_on_device},
    {"disk full after 100 bytes", write_fault::no_space, 100, true, std::errc::no_space_on_device},
    {"EIO after 3 bytes", write_fault::io_error, 3, false, std::errc::io_error},
    {"broken pipe after 64 bytes", write_fault::broken_pipe, 64, false, std::errc::broken_pipe},
};

// Runs in a fresh directory and removes every injected fault afterwards.
class FileFault : public ::testing::Test {
protected:
    FileFault() : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir.path());
    }
    ~FileFault() override {
        platform::inject_write_fault({});
        std::filesystem::current_path(old_);
    }
    temp_dir dir;

private:
    std::filesystem::path old_;
};

void inject(const fault_row& r, const std::string& name) {
    // "short writes only" is an armed fault that never fails.
    write_fault f{r.kind, r.kind == write_fault::none ? ~std::uint64_t{0} : r.after_bytes, name,
                  r.short_writes};
    if (r.kind == write_fault::none) f.kind = write_fault::io_error;
    platform::inject_write_fault(f);
}

TEST_F(FileFault, PositionFileWriterReportsAFailureHoweverEarly) {
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        inject(r, "img.pos");
        std::error_code error;
        platform::file f = platform::file::open_for_writing("img.pos", error);
        ASSERT_FALSE(error);
        ASSERT_FALSE(f.make_empty());
        position_file positions(std::move(f), "\n");
        write_position_header(positions, "img");
        write_position_entry(positions, "00000000.pss", 512, 800);
        positions.flush();
        write_position_entry(positions, "00000001.pss", 832, 964);
        const bool closed = positions.close();
        const std::string want = format_position_header("img", "\n") +
                                 format_position_entry("00000000.pss", 512, 800, "\n") +
                                 format_position_entry("00000001.pss", 832, 964, "\n");
        if (r.kind == write_fault::none) {
            EXPECT_TRUE(closed);
            EXPECT_EQ(read_file("img.pos"), want);
        } else {
            EXPECT_FALSE(closed);
            EXPECT_EQ(read_file("img.pos"), want.substr(0, r.after_bytes));
        }
    }
}

struct recording_reporter final : extract_reporter {
    std::vector<std::pair<std::string, std::error_code>> created, written;
    void could_not_create(const std::string& name, std::error_code cause) override {
        created.emplace_back(name, cause);
    }
    void could_not_write(const std::string& name, std::error_code cause) override {
        written.emplace_back(name, cause);
    }
};

// The extraction on one thread and on two, as quibrel runs it.
const struct {
    const char* name;
    bool two_threads;
} ways[] = {{"one thread", false}, {"two threads", true}};

split_shape shape_of(bool two_threads, std::size_t block) {
    return {two_threads, block, {block, 4}};
}

// Delegates to a writer, and dawdles before the stream named `slow`, so
// that on two threads the scanner runs ahead as far as the ring lets it.
class dawdling_writer final : public stream_writer {
public:
    dawdling_writer(stream_writer& inner, std::string slow)
        : inner_(inner), slow_(std::move(slow)) {}
    sink_action begin_stream(opened_stream&& s) override {
        if (s.name == slow_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return inner_.begin_stream(std::move(s));
    }
    sink_action stream_data(std::span<const std::byte> b, std::uint64_t at) override {
        return inner_.stream_data(b, at);
    }
    sink_action end_stream(const stream_record& r) override { return inner_.end_stream(r); }
    void drop_stream(opened_stream&& s) override { inner_.drop_stream(std::move(s)); }
    void finish() override { inner_.finish(); }

private:
    stream_writer& inner_;
    std::string slow_;
};

TEST_F(FileFault, ExtractorReportsTheCauseAndRemovesTheHalfWrittenFile) {
    // Two streams; the second is 8 KiB, so a failure lands inside it.
    const std::string S = pack_start, E = program_end;
    const std::string text =
        filler(64, '\x11') + S + filler(100, '\x01') + E + S + filler(8192, '\x02') + E;
    const bytes image(reinterpret_cast<const std::byte*>(text.data()),
                      reinterpret_cast<const std::byte*>(text.data() + text.size()));
    const std::uint64_t second = 64 + 108;
    for (const auto& way : ways) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(way.name) + ", " + r.name);
            inject(r, "00000001.pss");
            std::error_code error;
            platform::file pf = platform::file::open_for_writing("img.pos", error);
            ASSERT_FALSE(pf.make_empty());
            position_file positions(std::move(pf), "\n");
            recording_reporter reporter;
            memory_input input{image};
            memory_source source(input, 0, 0);
            output_opener opener({}, way.two_threads);
            output_writer writer(positions, reporter);
            const scan_result result = scan_split(source, opener, writer, 0, ~std::uint64_t{0},
                                                  shape_of(way.two_threads, 4096));
            EXPECT_EQ(opener.failed() || writer.failed(), r.kind != write_fault::none);
            ASSERT_TRUE(positions.close());
            const std::string first = format_position_entry("00000000.pss", 64, second, "\n");
            const std::string both =
                first + format_position_entry("00000001.pss", second, image.size(), "\n");
            const std::string pos = read_file("img.pos");
            EXPECT_TRUE(reporter.created.empty());
            if (r.kind == write_fault::none) {
                EXPECT_EQ(result, scan_result::finished);
                EXPECT_EQ(pos, both);
                EXPECT_EQ(read_file("00000001.pss").size(), image.size() - second);
                EXPECT_TRUE(reporter.written.empty());
            } else {
                EXPECT_EQ(result, scan_result::sink_stopped);
                EXPECT_EQ(pos, first);
                EXPECT_FALSE(std::filesystem::exists("00000001.pss"));
                ASSERT_EQ(reporter.written.size(), 1u);
                EXPECT_EQ(reporter.written[0].first, "00000001.pss");
                EXPECT_EQ(reporter.written[0].second, std::make_error_code(r.cause));
            }
            EXPECT_EQ(read_file("00000000.pss").size(), second - 64);
        }
    }
}

// A write fails while the scanner is blocks ahead, having opened the
// outputs of later streams, refused a name and met a read error: the run
// stops at the failed stream as one thread does. Only the write's failure
// is reported; the outputs opened ahead are closed, those the run made
// are removed, and an older file of a later name keeps its bytes.
TEST_F(FileFault, AFailedWriteWithTheScannerBlocksAhead) {
    const std::string S = pack_start, E = program_end;
    std::string text;
    for (int k = 0; k < 40; ++k) text += S + filler(1016, static_cast<char>('a' + k % 26)) + E;
    const std::uint64_t stream = 1024;
    const bytes image(reinterpret_cast<const std::byte*>(text.data()),
                      reinterpret_cast<const std::byte*>(text.data() + text.size()));
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        for (const auto& entry : std::filesystem::directory_iterator("."))
            std::filesystem::remove(entry.path());
        write_file("00000010.pss", "older");
        std::filesystem::create_directory("00000012.pss");  // can't be created
        inject({"EIO", write_fault::io_error, 0, false, std::errc::io_error}, "00000003.pss");
        std::error_code error;
        platform::file pf = platform::file::open_for_writing("img.pos", error);
        ASSERT_FALSE(pf.make_empty());
        position_file positions(std::move(pf), "\n");
        recording_reporter reporter;
        memory_input input{image, 30 * stream + 100};  // a read error in stream 30
        memory_source source(input, 0, 0);
        output_opener opener({}, way.two_threads);
        output_writer inner(positions, reporter);
        dawdling_writer writer(inner, "00000003.pss");
        const scan_result result = scan_split(source, opener, writer, 0, ~std::uint64_t{0},
                                              shape_of(way.two_threads, 4096));
        ASSERT_TRUE(positions.close());
        EXPECT_EQ(result, scan_result::sink_stopped);
        std::string want;
        for (std::uint64_t k = 0; k < 3; ++k)
            want += format_position_entry(extracted_name(k), k * stream, (k + 1) * stream, "\n");
        EXPECT_EQ(read_file("img.pos"), want);
        EXPECT_TRUE(reporter.created.empty());
        ASSERT_EQ(reporter.written.size(), 1u);
        EXPECT_EQ(reporter.written[0].first, "00000003.pss");
        for (std::uint64_t k = 0; k < 3; ++k)
            EXPECT_EQ(read_file(extracted_name(k)), text.substr(k * stream, stream));
        for (std::uint64_t k = 3; k < 40; ++k) {
            if (k == 10 || k == 12) continue;
            EXPECT_FALSE(std::filesystem::exists(extracted_name(k))) << k;
        }
        EXPECT_EQ(read_file("00000010.pss"), "older");
        EXPECT_TRUE(std::filesystem::is_directory("00000012.pss"));
    }
}

}  // namespace
}  // namespace quibrel::testing

namespace quibrel::testing {
namespace {

// Where the file system refuses to share blocks or to copy in the kernel
// (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP), the bytes are written instead, and
// come out the same.
TEST_F(FileFault, RefusedSharingFallsBackToWriting) {
    const std::string S = pack_start, E = program_end;
    const std::string text = filler(4096) + S + filler((3 << 20) - 8, '\x05') + E + filler(4096) +
                             S + filler(10000, '\x06') + E;
    write_file("img", text);
    for (int refused : {EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(refused);
        platform::inject_kernel_copy_error(refused);
        std::error_code error;
        platform::file input = platform::file::open_for_reading("img", error);
        platform::file pf = platform::file::open_for_writing("img.pos", error);
        ASSERT_FALSE(pf.make_empty());
        position_file positions(std::move(pf), "\n");
        recording_reporter reporter;
        for (const auto& way : ways) {
            SCOPED_TRACE(way.name);
            output_opener opener({}, way.two_threads);
            output_writer writer(positions, reporter, &input);
            file_source source(input);
            ASSERT_FALSE(input.seek(0));
            EXPECT_EQ(scan_split(source, opener, writer, 0, ~std::uint64_t{0}, {way.two_threads}),
                      scan_result::finished);
        }
        EXPECT_TRUE(positions.close());
        EXPECT_TRUE(read_file("00000000.pss") == text.substr(4096, 3 << 20));
        EXPECT_TRUE(read_file("00000001.pss") == text.substr(4096 + (3 << 20) + 4096));
        EXPECT_TRUE(reporter.written.empty());

        // Putting a stream back with -o copies the image the same way.
        platform::file out = platform::file::create_new("copy" + std::to_string(refused), error);
        ASSERT_FALSE(error);
        EXPECT_FALSE(platform::copy_bytes(input, 0, out, 0, text.size()));
        out.close();
        EXPECT_TRUE(read_file("copy" + std::to_string(refused)) == text);
    }
    platform::inject_kernel_copy_error(0);
}

}  // namespace
}  // namespace quibrel::testing
