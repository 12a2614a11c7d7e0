#include "msa/record.hpp"

#include <algorithm>

namespace corvane::msa {

MsaRecord truncated(const MsaRecord& record, std::size_t n) {
    n = std::min(n, record.rows);
    MsaRecord out;
    out.sequences.assign(record.sequences.begin(),
                         record.sequences.begin() + static_cast<std::ptrdiff_t>(n));
    out.descriptions.assign(record.descriptions.begin(),
                            record.descriptions.begin() + static_cast<std::ptrdiff_t>(n));
    out.counts.assign(record.counts.begin(),
                      record.counts.begin() + static_cast<std::ptrdiff_t>(n * record.cols));
    out.rows = n;
    out.cols = record.cols;
    return out;
}

}  // namespace corvane::msa
