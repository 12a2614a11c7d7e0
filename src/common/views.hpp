// Read-only strided views over caller-owned float32 memory. Strides are in
// elements and may be negative; `data` points at logical element zero.
#pragma once

#include <cstddef>

namespace corvane {

struct View2 {
    const float* data = nullptr;
    std::size_t rows = 0, cols = 0;
    std::ptrdiff_t s0 = 0, s1 = 0;

    float at(std::size_t i, std::size_t j) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1];
    }
};

struct View3 {
    const float* data = nullptr;
    std::size_t n0 = 0, n1 = 0, n2 = 0;
    std::ptrdiff_t s0 = 0, s1 = 0, s2 = 0;

    float at(std::size_t i, std::size_t j, std::size_t k) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1 +
                    static_cast<std::ptrdiff_t>(k) * s2];
    }
};

struct Point3 {
    float x, y, z;
};

}  // namespace corvane
