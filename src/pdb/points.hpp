// Growable storage of packed (x, y, z) float triples in fixed-size blocks.
// Appending never moves what is already stored, so the peak memory while
// reading stays at the points themselves plus one partly filled block, and
// draining into the result releases each block as soon as it is copied.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace corvane::pdb {

class PointStore {
public:
    static constexpr std::size_t kBlockPoints = std::size_t{1} << 16;  // 768 KiB per block

    void push(float x, float y, float z) {
        if (used_ == kBlockPoints) grow();
        float* dst = tail_ + 3 * used_;
        dst[0] = x;
        dst[1] = y;
        dst[2] = z;
        ++used_;
        ++size_;
    }

    // Number of points stored.
    std::size_t size() const noexcept { return size_; }

    // Copies every point, x y z in order, into dst[0, 3 * size()) and frees
    // the blocks on the way; the store is empty afterwards.
    void drain_into(float* dst);

private:
    void grow();

    std::vector<std::unique_ptr<float[]>> blocks_;
    float* tail_ = nullptr;
    std::size_t used_ = kBlockPoints;  // points in the last block
    std::size_t size_ = 0;
};

}  // namespace corvane::pdb
