// Fitting every frame of a trajectory onto a reference: an RMSD per frame
// after the fit and, optionally, every atom of every frame moved by its fit.
#pragma once

#include <cstddef>
#include <span>

#include "common/outcome.hpp"
#include "common/stop.hpp"
#include "common/views.hpp"

namespace corvane::analysis {

struct TrajectoryFit {
    View3 frames;                           // (M, N, >= 3)
    View2 reference;                        // (N, >= 3)
    std::span<const std::size_t> fit;       // atoms that decide the fit; empty: every atom
    std::span<const std::size_t> measure;   // atoms the RMSD runs over; empty: every atom
};

// Fits each frame's `fit` atoms onto the reference's by the proper rotation
// and translation of the Kabsch RMSD (the same single-precision steps), then
// writes rmsd[k] over the `measure` atoms and, when `fitted` is not null, the
// (M, N, 3) C-ordered frames after the fit: x -> R (x - c_frame) + c_reference,
// the centroids taken over the fit atoms.
//
// A frame whose covariance is not finite (a NaN or infinite fit coordinate)
// gets NaN and, in `fitted`, NaN everywhere. With no atoms at all, every RMSD
// is 0. Atom counts that differ, or fewer than three columns, are a Value
// failure; an index at or past N is an internal failure (the caller checks
// them). Frames are spread over the worker pool; the results are the same at
// any thread count. `stop` is asked between batches of frames.
Outcome<bool> fit_trajectory(const TrajectoryFit& job, float* rmsd, float* fitted,
                             const StopCheck& stop = {});

}  // namespace corvane::analysis
