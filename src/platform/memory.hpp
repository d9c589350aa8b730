// What the machine offers a run: memory for large blocks of input, on huge
// pages where the system offers them, its cores and how many files it may
// hold open. Each 4 KiB page costs a fault when it is first touched, and on
// a virtual machine a costly one: a ring of read blocks on 4 KiB pages cost
// 7 % of a scan, on one 2 MiB page nothing.
#pragma once

#include <cstddef>

namespace quibrel::platform {

class block_memory {
public:
    // `size` bytes, aligned to 64 at least; throws std::bad_alloc.
    explicit block_memory(std::size_t size);
    block_memory(const block_memory&) = delete;
    block_memory& operator=(const block_memory&) = delete;
    ~block_memory();

    std::byte* data() const noexcept { return data_; }

private:
    std::byte* data_ = nullptr;
};

// The cores this process may run on (its affinity, where the system tells
// it), at least 1.
unsigned usable_cores() noexcept;

// How many files this process may hold open at once (its soft limit).
unsigned long open_files_allowed() noexcept;

}  // namespace quibrel::platform
