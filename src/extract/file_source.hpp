// Reads the input file for the scanner in large blocks.
#pragma once

#include "extract/scanner.hpp"
#include "platform/file.hpp"
#include "platform/interrupt.hpp"

namespace quibrel {

// Hears how many bytes have been read so far, after every read (a large
// block): what a progress display needs, out of the scan's inner loop.
class read_observer {
public:
    virtual void bytes_read(std::uint64_t total) = 0;

protected:
    ~read_observer() = default;
};

// `Input` reads in sequence: a file, or a raw image's view (read()
// giving a platform::read_result).
template <class Input>
class basic_source final : public byte_source {
public:
    // `at_end` makes a source that delivers nothing, for a start offset that
    // lies beyond any file.
    explicit basic_source(Input& input, bool at_end = false, read_observer* observer = nullptr)
        : input_(input), at_end_(at_end), observer_(observer) {}

    // When a large read fails, smaller ones are tried at the same offset, so
    // that every byte before a damaged spot is still delivered.
    result read(std::span<std::byte> into) override {
        if (at_end_) return {};
        std::size_t want = into.size();
        for (;;) {
            // An interrupt ends the scan at the next read.
            if (platform::interrupted()) return {0, true};
            platform::read_result got = input_.read(into.first(want));
            if (!got.error) {
                total_ += got.count;
                if (observer_ != nullptr) observer_->bytes_read(total_);
                return {got.count, false};
            }
            if (want == 1) return {0, true};
            want /= 2;
        }
    }

    // A raw image's view looks at its sectors in place; a plain file reads.
    std::uint64_t pass(std::uint32_t code, std::uint64_t limit) override {
        if constexpr (requires { input_.pass(limit, {}); }) {
            if (at_end_ || platform::interrupted()) return 0;
            const std::uint64_t passed =
                input_.pass(limit, [code](std::span<const std::byte> unit) {
                    return find_group(unit.data(), unit.size(), code) == unit.size();
                });
            if (passed > 0) {
                total_ += passed;
                if (observer_ != nullptr) observer_->bytes_read(total_);
            }
            return passed;
        } else {
            (void)code;
            (void)limit;
            return 0;
        }
    }

private:
    Input& input_;
    bool at_end_;
    read_observer* observer_;
    std::uint64_t total_ = 0;
};

using file_source = basic_source<platform::file>;

}  // namespace quibrel
