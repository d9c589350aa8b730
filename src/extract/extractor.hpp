// The sink that turns found streams into numbered files in the current
// directory and entry lines in the position file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extract/pipeline.hpp"
#include "extract/scanner.hpp"
#include "platform/file.hpp"
#include "platform/partial_output.hpp"
#include "posfile/writer.hpp"

namespace quibrel {

// The name of extracted file number `index`: at least eight digits, ".pss".
std::string extracted_name(std::uint64_t index);

// Hears of the extracted files that fail; the command decides what to say.
class extract_reporter {
public:
    virtual void could_not_create(const std::string& name, std::error_code cause) = 0;
    virtual void could_not_write(const std::string& name, std::error_code cause) = 0;

protected:
    ~extract_reporter() = default;
};

// A set of file identities that stays small at any count. The identities
// of one device (the outputs' folder holds them all) are kept as their
// inodes alone, 8 bytes each: a large sorted array that grows without being
// copied, a smaller sorted array merged into it once it passes a sixteenth
// of its size, and a short unsorted tail merged into that. Each merge works
// in place from the back, so no buffer of the array's size is ever needed.
class identity_set {
public:
    void insert(const platform::file_identity& id);
    bool contains(const platform::file_identity& id) const;

private:
    struct inodes {
        std::uint64_t device = 0;
        std::deque<std::uint64_t> large;
        std::vector<std::uint64_t> small;
        std::vector<std::uint64_t> tail;
        void insert(std::uint64_t inode);
        bool contains(std::uint64_t inode) const;
    };
    static std::uint64_t device_key(const platform::file_identity& id);
    std::vector<inodes> devices_;
};

// The scanning thread's part: at each stream's start, the next number's
// name is opened without emptying it and checked on the open file. A name
// that denotes one of the `protected_files` (the input and the position
// file), or a file this run opened for an earlier stream, is never written:
// that number is skipped. A name that can't be created is offered to the
// next stream.
class output_opener final : public stream_opener {
public:
    // With `note_created`, each output says whether the open made it (one
    // more call when it exists already), so that one opened ahead of a stop
    // can be removed.
    explicit output_opener(std::vector<platform::file_identity> protected_files,
                           bool note_created = false);
    sink_action open_stream(std::uint64_t start, opened_stream& out) override;
    // True once an output could not be created.
    bool failed() const { return failed_; }

private:
    identity_set protected_;  // grows with every output opened
    bool note_created_;
    std::uint64_t stream_index_ = 0;
    std::string last_create_failure_;
    bool failed_ = false;
};

// The writing thread's part: writes each stream's bytes, shares its whole
// blocks with `input` where the file system can (as cp --reflink does),
// closes the output, cuts it to the stream's length and writes its entry
// line. Failures go to `reporter`.
class output_writer final : public stream_writer {
public:
    output_writer(position_file& positions, extract_reporter& reporter,
                  platform::file* input = nullptr);
    output_writer(const output_writer&) = delete;
    output_writer& operator=(const output_writer&) = delete;

    sink_action begin_stream(opened_stream&& stream) override;
    sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) override;
    sink_action end_stream(const stream_record& record) override;
    void drop_stream(opened_stream&& stream) override;
    void finish() override;
    bool wants_blocks() const override { return static_cast<bool>(block_observer_); }
    void block_scanned() override;

    // Called on the writing thread after each block (two threads only).
    void on_block_scanned(std::function<void()> observer) { block_observer_ = std::move(observer); }
    // True once an output could not be written or closed.
    bool failed() const { return failed_; }
    // How many files were written whole so far.
    std::uint64_t files_written() const { return files_written_; }

private:
    std::error_code write_out(std::span<const std::byte> bytes);
    std::error_code share_pending();
    // Reports a failed write or close and removes the incomplete file.
    sink_action fail_output(std::error_code cause);

    position_file& positions_;
    extract_reporter& reporter_;
    std::function<void()> block_observer_;

    std::string name_;  // the name offered to the current stream
    platform::partial_output out_;
    bool failed_ = false;
    std::uint64_t files_written_ = 0;
    platform::file* input_;  // shared from while the file system can
    bool sharing_works_ = false;
    bool out_regular_ = false;
    bool positioned_writes_ = false;
    std::uint64_t out_written_ = 0;
    // Blocks of the current stream still to be shared: input offset, output
    // offset and length.
    std::uint64_t pending_in_ = 0, pending_out_ = 0, pending_length_ = 0;
};

}  // namespace quibrel
