// Contact search between two point sets: every (target, binder) pair closer
// than a cutoff, in open space or in a periodic orthorhombic box with one
// corner at the origin. All arithmetic is single precision.
//
// Targets are sorted into a sparse grid of cubic cells whose edge is the
// cutoff; a binder point looks only at the 27 cells around its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/outcome.hpp"
#include "common/views.hpp"
#include "spatial/cell_map.hpp"

namespace corvane::spatial {

// Box edge lengths along x, y and z.
struct Box {
    float x, y, z;
};

// Contacts in binder-major order: binder j owns targets[ends[j-1] .. ends[j])
// (ends[-1] being 0), ascending and without repeats.
struct ContactRuns {
    std::vector<std::uint64_t> targets;
    std::vector<std::uint64_t> ends;  // one entry per binder point
};

// Float to cell coordinate: NaN -> 0, saturating at the int32 limits.
std::int32_t to_cell(float v) noexcept;

// ((k rem n) + n) rem n with a truncating rem, in 64 bits; n > 0.
std::int32_t wrap_cell(std::int64_t k, std::int32_t n) noexcept;

// Nearest integer, halfway cases away from zero (same as std::round).
float round_half_away(float x) noexcept;

// Minimum-image difference of d in a box of edge b.
inline float min_image(float d, float b) noexcept { return d - b * round_half_away(d / b); }

class CellGrid {
public:
    CellGrid(std::span<const Point3> targets, float cutoff, const std::optional<Box>& box);

    // The cell that holds p: the coordinates folded into the box (if any),
    // divided by the cutoff and floored, then wrapped on axes with cells.
    CellKey key_of(const Point3& p) const noexcept;

    // Cells per axis of the box (0 without one); indices wrap only where > 0.
    std::int32_t cells_along(int axis) const noexcept { return cells_[axis]; }

    // Appends to `out` the indices of the targets strictly closer than the
    // cutoff to q, ascending and without repeats. `out` must be empty.
    void query(const Point3& q, std::vector<std::uint64_t>& out) const;

private:
    template <bool Periodic>
    void scan_cell(std::uint64_t cell, const Point3& q, std::vector<std::uint64_t>& out) const;
    int neighbours(int axis, std::int32_t k, std::int32_t* out) const noexcept;

    float cutoff_;
    float cutoff2_;
    bool periodic_ = false;
    float box_[3] = {0, 0, 0};
    std::int32_t cells_[3] = {0, 0, 0};
    CellMap map_;
    // Occupied cells in order of first appearance; cell c holds the member
    // slots first_[c] .. first_[c + 1], in ascending target index.
    std::vector<std::uint64_t> first_;
    std::vector<float> x_, y_, z_;
    std::vector<std::uint64_t> index_;
};

// The squared distance between binder point q and target point t, using the
// minimum image when a box is given.
float squared_distance(const Point3& q, const Point3& t, const std::optional<Box>& box) noexcept;

// Copies the first three columns of every row, in row order. A view with rows
// and fewer than three columns is an internal failure.
Outcome<std::vector<Point3>> copy_points(const View2& v);

// Every pair (i, j) with target i and binder j closer than the cutoff.
Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box);

}  // namespace corvane::spatial
