// The alignment record: per-row texts and descriptions plus the deletion
// matrix as one row-major block of rows x cols signed 32-bit counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace corvane::msa {

// Large blocks (counts, raw text) are asked to be backed by transparent huge
// pages, which cuts the page faults of filling them by a factor of 512.
void* allocate_large(std::size_t bytes);
void free_large(void* p) noexcept;

// Leaves new elements uninitialised on resize: the parsers write every count
// themselves, and the first touch of the pages then happens on the workers.
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { free_large(p); }
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using Counts = std::vector<std::int32_t, UninitAllocator<std::int32_t>>;

struct MsaRecord {
    std::vector<std::string> sequences;     // UTF-8, one per row
    std::vector<std::string> descriptions;  // UTF-8, one per row
    Counts counts;                          // rows * cols values, row-major
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// The first `n` rows (n clamped to rows), keeping cols even when n is 0.
MsaRecord truncated(const MsaRecord& record, std::size_t n);

}  // namespace corvane::msa
