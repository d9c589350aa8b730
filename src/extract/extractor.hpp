// The sink that turns found streams into numbered files in the current
// directory and entry lines in the position file.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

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

class stream_extractor final : public stream_sink {
public:
    // A name that denotes one of the `protected_files` (the input and the
    // position file), or a file this run has already written, is never
    // opened for writing: that number is skipped. Failures go to `reporter`.
    // With `input`, a regular file, the streams' whole blocks are shared
    // with it where the file system can (as cp --reflink does), and written
    // from the scanner's buffer otherwise.
    stream_extractor(std::vector<platform::file_identity> protected_files, position_file& positions,
                     extract_reporter& reporter, platform::file* input = nullptr);
    stream_extractor(const stream_extractor&) = delete;
    stream_extractor& operator=(const stream_extractor&) = delete;

    sink_action begin_stream(std::uint64_t start) override;
    sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) override;
    sink_action end_stream(const stream_record& record) override;

    // True once an extracted file could not be created, written or closed.
    bool failed() const { return failed_; }
    // How many files were written whole so far.
    std::uint64_t files_written() const { return files_written_; }

private:
    bool is_protected(const platform::file_identity& id) const;
    std::error_code write_out(std::span<const std::byte> bytes);
    std::error_code share_pending();
    // Reports a failed write or close and removes the incomplete file.
    sink_action fail_output(std::error_code cause);

    identity_set protected_;  // grows with every file written
    position_file& positions_;
    extract_reporter& reporter_;

    std::uint64_t stream_index = 0;
    std::string name_;  // the name offered to the current stream
    platform::partial_output out_;
    platform::file_identity out_identity_;
    std::string last_create_failure_;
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
