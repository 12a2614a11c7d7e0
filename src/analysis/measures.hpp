// Single-precision structural measures over coordinate views. Sums run in
// point order from 0; divisions use the point count converted to float.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/outcome.hpp"
#include "common/points.hpp"
#include "common/views.hpp"

namespace corvane::analysis {

// The first three columns of every row as one packed run of x, y, z triples:
// the caller's memory itself when the view is already packed, otherwise a copy
// made without zero-filling. Same column check as gather_points().
struct Packed {
    const float* xyz = nullptr;
    std::size_t n = 0;
    std::unique_ptr<float[]> owned;
};
Outcome<Packed> pack(const View2& coords);

// Radius of gyration about the centroid, every point weighing the same.
Outcome<float> radius_of_gyration(const View2& coords);

// RMSD of corresponding points as they stand; 0 for unequal or empty sets.
Outcome<float> rmsd_raw(const View2& coords1, const View2& coords2);

}  // namespace corvane::analysis
