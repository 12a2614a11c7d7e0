/*
 * Allocates the large blocks behind records and copies a record's first rows; memory from malloc
 * and aligned_alloc alike goes back through free_large.
 */
#include "msa/record.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace corvane::msa {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocate_large(std::size_t bytes) {
    if (bytes < 2 * kHugePage) {
        // Asking for at least one byte makes a null result always mean failure.
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    // aligned_alloc wants a size that is a multiple of the alignment: 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (p == nullptr) throw std::bad_alloc();
    (void)madvise(p, rounded, MADV_HUGEPAGE);  // advice only; fine if refused
    return p;
}

void free_large(void* p) noexcept { std::free(p); }

MsaRecord truncated(const MsaRecord& record, std::size_t n) {
    n = std::min(n, record.rows);
    MsaRecord out;
    out.sequences.assign(record.sequences.begin(),
                         record.sequences.begin() + static_cast<std::ptrdiff_t>(n));
    out.descriptions.assign(record.descriptions.begin(),
                            record.descriptions.begin() + static_cast<std::ptrdiff_t>(n));
    // Counts are row-major, so the first n rows are the first n * cols entries.
    out.counts.assign(record.counts.begin(),
                      record.counts.begin() + static_cast<std::ptrdiff_t>(n * record.cols));
    out.rows = n;
    out.cols = record.cols;
    return out;
}

}  // namespace corvane::msa
