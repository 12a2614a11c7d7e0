// Contact search between two point sets: every (target, binder) pair closer
// than a cutoff, in open space or in a periodic orthorhombic box with one
// corner at the origin. All arithmetic is single precision.
//
// One set is sorted into a sparse grid of cubic cells whose edge is the
// cutoff; a point of the other set looks only at the 27 cells around its own.
// The relation is symmetric: the squared distance of (q, t) equals that of
// (t, q) bit for bit (negating a difference is exact and the rounding of the
// image count is symmetric), and cell k is a neighbour of cell m exactly when m
// is one of k. The search therefore puts the binders into the grid and walks
// the targets cell by cell (neighbour cells looked up once per cell, and still
// in cache for the next target). Reading the answers back in ascending target
// order and placing each under its binder then hands every binder its targets
// already sorted, with no sort at all.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "common/outcome.hpp"
#include "common/points.hpp"
#include "common/views.hpp"
#include "spatial/cell_map.hpp"

namespace corvane::spatial {

// Box edge lengths along x, y and z.
struct Box {
    float x, y, z;
};

// Contacts in binder-major order: binder j owns targets[ends[j-1] .. ends[j])
// (ends[-1] being 0), ascending and without repeats. Indices are stored in 32
// bits, which bounds each point set to 2^32 - 1 points (a 48 GB array); a
// larger set is refused as an internal failure.
struct ContactRuns {
    std::vector<std::uint32_t> targets;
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
    CellGrid(std::span<const Point3> points, float cutoff, const std::optional<Box>& box);

    // The cell that holds p: the coordinates folded into the box (if any),
    // divided by the cutoff and floored, then wrapped on axes with cells.
    CellKey key_of(const Point3& p) const noexcept;

    // Cells per axis of the box (0 without one); indices wrap only where > 0.
    std::int32_t cells_along(int axis) const noexcept { return cells_[axis]; }

    // Appends to `out` the indices of the grid points strictly closer than the
    // cutoff to q, each once, in no particular order.
    template <class Index>
    void query(const Point3& q, std::vector<Index>& out) const;

    // The occupied cells among the 27 around cell k, each once: with one or
    // two cells along a periodic axis the offsets -1, 0, +1 reach the same
    // cell more than once, and it is visited only once. Returns their number.
    int neighbour_runs(const CellKey& k, CellMap::Run* runs, std::uint64_t& members) const noexcept;

    // Writes to out the indices of the members of `runs` strictly closer than
    // the cutoff to q (no more than the runs' total size); returns how many.
    template <class Index>
    std::size_t scan(const Point3& q, const CellMap::Run* runs, int count, Index* out) const noexcept;

    const CellMap& cells() const noexcept { return map_; }
    Point3 member(std::uint64_t m) const noexcept { return Point3{x_[m], y_[m], z_[m]}; }
    std::uint64_t member_index(std::uint64_t m) const noexcept { return index_[m]; }

private:
    template <bool Periodic, class Index>
    std::size_t scan_runs(const Point3& q, const CellMap::Run* runs, int count,
                          Index* out) const noexcept;
    int neighbours(int axis, std::int32_t k, std::int32_t* out) const noexcept;

    float cutoff_;
    float cutoff2_;
    bool periodic_ = false;
    float box_[3] = {0, 0, 0};
    std::int32_t cells_[3] = {0, 0, 0};
    CellMap map_;
    // Members laid out cell after cell (each cell's run is in the map).
    std::vector<float> x_, y_, z_;
    std::vector<std::uint64_t> index_;
};

// The squared distance between binder point q and target point t, using the
// minimum image when a box is given (the search's own test, for checking).
float squared_distance(const Point3& q, const Point3& t, const std::optional<Box>& box) noexcept;

// Every pair (i, j) with target i and binder j closer than the cutoff.
Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box);

}  // namespace corvane::spatial
