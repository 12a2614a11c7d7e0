// RMSD after optimal superposition (Kabsch): both sets are centred, the first
// is turned by the proper rotation that best fits it onto the second, and the
// deviation is measured point by point in single precision.
#pragma once

#include <span>

#include "common/outcome.hpp"
#include "common/views.hpp"

namespace corvane::analysis {

// Takes coords1 (the moved set) and then coords2 (the reference), each with
// the column check of `gather`, and superposes. A C-ordered (N, 3) array is
// read in place; other layouts are gathered into a packed copy first. 0 for
// unequal or empty sets; NaN when the covariance of the centred sets is not
// finite.
Outcome<float> rmsd_kabsch(const View2& coords1, const View2& coords2);

// The same on already gathered point sets.
Outcome<float> rmsd_kabsch(std::span<const Point3> moved, std::span<const Point3> reference);

}  // namespace corvane::analysis
