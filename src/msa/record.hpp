// The alignment record: per-row texts and descriptions plus the deletion
// matrix as one row-major block of rows x cols signed 32-bit counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::msa {

struct MsaRecord {
    std::vector<std::string> sequences;     // UTF-8, one per row
    std::vector<std::string> descriptions;  // UTF-8, one per row
    std::vector<std::int32_t> counts;       // rows * cols values, row-major
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// The first `n` rows (n clamped to rows), keeping cols even when n is 0.
MsaRecord truncated(const MsaRecord& record, std::size_t n);

}  // namespace corvane::msa
