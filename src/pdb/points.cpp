/*
 * Grows a list of fixed-size blocks for pushed points and copies them out in order, freeing each
 * block.
 */
#include "pdb/points.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::pdb {

void PointStore::grow() {
    blocks_.push_back(std::make_unique_for_overwrite<float[]>(3 * kBlockPoints));
    tail_ = blocks_.back().get();
    used_ = 0;
}

void PointStore::drain_into(float* dst) {
    std::size_t left = size_;
    for (auto& block : blocks_) {
        // Only the last block can be partly filled.
        const std::size_t n = std::min(left, kBlockPoints);
        std::memcpy(dst, block.get(), 3 * n * sizeof(float));
        dst += 3 * n;
        left -= n;
        block.reset();
    }
    blocks_.clear();
    blocks_.shrink_to_fit();
    tail_ = nullptr;
    // Marks the tail as full so the next push allocates.
    used_ = kBlockPoints;
    size_ = 0;
}

}  // namespace corvane::pdb
