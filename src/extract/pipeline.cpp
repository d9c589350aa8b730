#include "extract/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt.hpp"
#include "platform/memory.hpp"

namespace quibrel {

bool pipeline_wanted() {
    if (const char* how = std::getenv("QUIBREL_PIPELINE")) {
        if (std::string_view(how) == "on") return true;
        if (std::string_view(how) == "off") return false;
    }
    return platform::usable_cores() >= 2;
}

namespace {

// The two on one thread: a sink for scan_range.
class joined_sink final : public stream_sink {
public:
    joined_sink(stream_opener& opener, stream_writer& writer) : opener_(opener), writer_(writer) {}
    sink_action begin_stream(std::uint64_t start) override {
        opened_stream stream;
        stream.start = start;
        const sink_action opened = opener_.open_stream(start, stream);
        if (opened == sink_action::stop_scan) return opened;
        const sink_action begun = writer_.begin_stream(std::move(stream));
        return begun == sink_action::stop_scan ? begun : opened;
    }
    sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) override {
        return writer_.stream_data(bytes, at);
    }
    sink_action end_stream(const stream_record& record) override {
        return writer_.end_stream(record);
    }

private:
    stream_opener& opener_;
    stream_writer& writer_;
};

// One piece of the writer's work, in the order the scan made it.
struct task {
    // block_left: the scanner moved on to the next block; block_read: it
    // read into the same one again.
    enum class kind : std::uint8_t { begin, data, end, block_left, block_read, finish };
    kind what = kind::finish;
    const std::byte* bytes = nullptr;
    std::size_t size = 0;
    std::uint64_t at = 0;
    stream_record record;
    opened_stream stream;
};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

constexpr std::chrono::microseconds spin_time{50};

// A count that one thread advances and the other waits on. A wait spins a
// little, then sleeps; an advance takes the lock only when someone sleeps.
// (The waits of std::atomic lose wake-ups in some standard libraries.)
class counter {
public:
    std::uint32_t load() const { return value_.load(); }

    void add(std::uint32_t n) {
        value_.fetch_add(n);
        if (sleepers_.load() != 0) {
            std::lock_guard<std::mutex> hold(lock_);
            woken_.notify_all();
        }
    }

    // Returns once the count is no longer `seen`.
    void wait_while(std::uint32_t seen) {
        // The other thread is usually a few microseconds away; a sleep and
        // a wake cost more than that on a virtual machine.
        const auto until = std::chrono::steady_clock::now() + spin_time;
        do {
            for (int spin = 0; spin < 64; ++spin) {
                if (value_.load(std::memory_order_relaxed) != seen) return;
                pause();
            }
        } while (std::chrono::steady_clock::now() < until);
        sleepers_.fetch_add(1);
        {
            std::unique_lock<std::mutex> hold(lock_);
            while (value_.load() == seen) woken_.wait(hold);
        }
        sleepers_.fetch_sub(1);
    }

private:
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    std::mutex lock_;
    std::condition_variable woken_;
};

// The two threads' meeting place: a queue of tasks with one producer (the
// scanning thread) and one consumer (the writer), the ring of blocks, and
// the writer's stop. Counters run modulo 2^32, and each side waits on the
// other's.
class pipeline final : public stream_sink, public block_ring {
public:
    pipeline(stream_opener& opener, stream_writer& writer, pipeline_shape shape)
        : opener_(opener),
          writer_(writer),
          block_size_(shape.block_size),
          blocks_(static_cast<std::uint32_t>(shape.blocks)),
          storage_(block_size_ * blocks_),
          tasks_(queue_size),
          most_ahead_(most_ahead()) {}

    // ---- the scanning thread ----

    sink_action begin_stream(std::uint64_t start) override {
        // At most so many outputs open ahead of the writer.
        for (;;) {
            if (stopped()) return sink_action::stop_scan;
            const std::uint32_t ended = ended_.load();
            if (begun_ - ended < most_ahead_) break;
            ended_.wait_while(ended);
        }
        ++begun_;
        task& t = slot();
        t.stream = opened_stream{};
        t.stream.start = start;
        const sink_action opened = opener_.open_stream(start, t.stream);
        if (opened == sink_action::stop_scan) return opened;
        t.what = task::kind::begin;
        publish();
        return opened;
    }

    sink_action stream_data(std::span<const std::byte> bytes, std::uint64_t at) override {
        if (stopped() || platform::interrupted()) return sink_action::stop_scan;
        task& t = slot();
        t.what = task::kind::data;
        t.bytes = bytes.data();
        t.size = bytes.size();
        t.at = at;
        publish();
        return sink_action::proceed;
    }

    sink_action end_stream(const stream_record& record) override {
        if (stopped()) return sink_action::stop_scan;
        task& t = slot();
        t.what = task::kind::end;
        t.record = record;
        publish();
        return sink_action::proceed;
    }

    std::size_t block_size() const override { return block_size_; }

    std::byte* next_block() override {
        if (acquired_ > 0) {
            if (done_.load() == tail_) {
                // The writer holds no piece of any block (a scan between
                // streams): the block in use is read into again, as on one
                // thread, and the writer is not woken for it.
                if (writer_.wants_blocks()) push(task::kind::block_read);
                return current_;
            }
            // Every piece of the block left is in the queue before this.
            push(task::kind::block_left);
        }
        const std::uint32_t k = acquired_;
        for (;;) {
            if (stopped()) return nullptr;
            const std::uint32_t released = released_.load();
            if (k - released < blocks_) break;
            released_.wait_while(released);
        }
        ++acquired_;
        current_ = block(k % blocks_);
        return current_;
    }

    void finish_queue() { push(task::kind::finish); }

    bool writer_stopped() const { return stop_.load(std::memory_order_acquire); }

    // ---- the writing thread ----

    void write_all() {
        for (;;) {
            task& t = front();
            if (t.what == task::kind::finish) {
                pop();
                break;
            }
            if (!writer_stopped()) {
                sink_action action = sink_action::proceed;
                switch (t.what) {
                    case task::kind::begin:
                        action = writer_.begin_stream(std::move(t.stream));
                        break;
                    case task::kind::data:
                        action = writer_.stream_data({t.bytes, t.size}, t.at);
                        break;
                    case task::kind::end:
                        action = writer_.end_stream(t.record);
                        ended_.add(1);
                        break;
                    case task::kind::block_left:
                        released_.add(1);
                        writer_.block_scanned();
                        break;
                    case task::kind::block_read:
                        writer_.block_scanned();
                        break;
                    case task::kind::finish:
                        break;
                }
                if (action == sink_action::stop_scan) stop();
            } else if (t.what == task::kind::begin && t.stream.file.is_open()) {
                // Opened for a stream this run does not reach.
                writer_.drop_stream(std::move(t.stream));
            }
            pop();
        }
        writer_.finish();
    }

private:
    static constexpr std::uint32_t queue_size = 1024;  // a power of 2
    // Streams begun and not ended: 64, or fewer where the process may hold
    // few files (1,024 on Linux by default, 512 on Windows); one thread
    // holds 3 besides the standard ones.
    static std::uint32_t most_ahead() {
        const unsigned long allowed = platform::open_files_allowed();
        return static_cast<std::uint32_t>(
            std::clamp<unsigned long>(allowed > 16 ? (allowed - 16) / 2 : 1, 1, 64));
    }

    std::byte* block(std::uint32_t i) { return storage_.data() + std::size_t{i} * block_size_; }

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // The writer stops taking work: every block is free from now on, and
    // the scanning thread wakes from any wait to hear it (it waits for room
    // in the queue only while the writer, stopped or not, takes tasks).
    void stop() {
        stop_.store(true);
        released_.add(blocks_);
        ended_.add(most_ahead_);
    }

    // The producer's next slot, once the queue has room.
    task& slot() {
        for (;;) {
            const std::uint32_t head = done_.load();
            if (tail_ - head < queue_size) break;
            done_.wait_while(head);
        }
        return tasks_[tail_ % queue_size];
    }
    void publish() {
        ++tail_;
        made_.add(1);
    }
    void push(task::kind what) {
        slot().what = what;
        publish();
    }

    task& front() {
        for (;;) {
            const std::uint32_t made = made_.load();
            if (made != taken_) break;
            made_.wait_while(made);
        }
        return tasks_[taken_ % queue_size];
    }
    void pop() {
        ++taken_;
        done_.add(1);
    }

    stream_opener& opener_;
    stream_writer& writer_;
    const std::size_t block_size_;
    const std::uint32_t blocks_;
    platform::block_memory storage_;
    std::vector<task> tasks_;
    const std::uint32_t most_ahead_;

    // The scanning thread's own counts.
    std::uint32_t acquired_ = 0;    // blocks taken
    std::byte* current_ = nullptr;  // the block in use
    std::uint32_t tail_ = 0;        // tasks made
    std::uint32_t begun_ = 0;       // streams begun
    // The writer's own count.
    std::uint32_t taken_ = 0;  // tasks done

    alignas(64) counter made_;      // tasks made, for the writer
    alignas(64) counter done_;      // tasks done, for the scanner
    alignas(64) counter released_;  // blocks the writer is done with
    alignas(64) counter ended_;     // streams the writer ended
    std::atomic<bool> stop_{false};
};

}  // namespace

scan_result scan_pipelined(byte_source& input, stream_opener& opener, stream_writer& writer,
                           std::uint64_t startbyte, std::uint64_t endbyte, pipeline_shape shape,
                           piece_ends pieces) {
    pipeline p(opener, writer, shape);
    scan_result result;
    {
        platform::interrupt_waking_thread thread([&p] { p.write_all(); });
        try {
            result = scan_range(input, p, startbyte, endbyte, p, pieces);
        } catch (...) {
            p.finish_queue();  // the writer ends before the thread is joined
            throw;
        }
        p.finish_queue();
    }  // joined
    return p.writer_stopped() ? scan_result::sink_stopped : result;
}

scan_result scan_split(byte_source& input, stream_opener& opener, stream_writer& writer,
                       std::uint64_t startbyte, std::uint64_t endbyte, const split_shape& shape) {
    if (shape.two_threads)
        return scan_pipelined(input, opener, writer, startbyte, endbyte, shape.ring, shape.pieces);
    joined_sink sink(opener, writer);
    const scan_result result =
        scan_range(input, sink, startbyte, endbyte, shape.buffer_size, shape.pieces);
    writer.finish();
    return result;
}

}  // namespace quibrel
