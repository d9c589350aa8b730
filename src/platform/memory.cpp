/*
 * The platform side of block_memory, usable_cores and open_files_allowed. On POSIX a block is
 * rounded up to whole 2 MiB pages, aligned to 2 MiB and marked for huge pages where MADV_HUGEPAGE
 * exists. On Windows it is allocated aligned to 64. The destructor frees with the call that
 * matches the allocation.
 */
#include "platform/memory.hpp"

#include <cstdlib>
#include <new>

#ifdef _WIN32
#include <malloc.h>
#include <stdio.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include <thread>

namespace quibrel::platform {

block_memory::block_memory(std::size_t size) {
#ifdef _WIN32
    data_ = static_cast<std::byte*>(_aligned_malloc(size, 64));
#else
    // Whole huge pages: the block then takes no 4 KiB page of its own.
    constexpr std::size_t huge = std::size_t{2} << 20;
    // Rounds up to a multiple of 2 MiB: 3 MiB becomes 4 MiB, and 1 byte becomes 2 MiB.
    const std::size_t whole = (size + huge - 1) / huge * huge;
    void* p = nullptr;
    if (::posix_memalign(&p, huge, whole) == 0) {
        data_ = static_cast<std::byte*>(p);
#ifdef MADV_HUGEPAGE
        ::madvise(p, whole, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    }
#endif
    // Both branches leave data_ null when allocation fails, so this one check covers both.
    if (data_ == nullptr) throw std::bad_alloc();
}

block_memory::~block_memory() {
#ifdef _WIN32
    _aligned_free(data_);
#else
    std::free(data_);
#endif
}

unsigned usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the cores this process may use; a failed call or an empty set
    // falls back to the hardware count.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when it can't tell; 1 keeps the promise of at least one core.
    return n == 0 ? 1 : n;
}

unsigned long open_files_allowed() noexcept {
#ifdef _WIN32
    return static_cast<unsigned long>(_getmaxstdio());
#else
    struct rlimit limit {};
    // A failed query or an unlimited soft limit both report 1024.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<unsigned long>(limit.rlim_cur);
#endif
}

}  // namespace quibrel::platform
