// Per-atom root-mean-square fluctuation over a trajectory, about each atom's
// mean position, with the frames taken as they stand (no fitting).
#pragma once

#include <vector>

#include "common/outcome.hpp"
#include "common/views.hpp"

namespace corvane::analysis {

// trajectory: (frames, atoms, k), x, y, z in the first three positions of the
// last axis. One value per atom; empty when there are no frames or no atoms.
// A trajectory with frames and atoms but k < 3 is an internal failure.
Outcome<std::vector<float>> rmsf(const View3& trajectory);

}  // namespace corvane::analysis
