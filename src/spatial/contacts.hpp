// Contact search between two point sets: every (target, binder) pair closer
// than a cutoff, in open space or in a periodic orthorhombic box with one
// corner at the origin. All arithmetic is single precision. A negative cutoff
// or box edge acts as its absolute value.
//
// The targets are sorted into a grid of cubic cells whose edge is the cutoff;
// a binder looks only at the 27 cells around its own. Along each axis a cell
// is numbered by floor(v / cutoff) as a float, counted among the whole-number
// floats, so that cells stay distinct and neighbours stay one apart however
// far the coordinates lie from each other in cutoffs (from 2^24 on, whole-
// number floats are 2 or more apart and nothing lies between them; from there
// on the cutoff is below the spacing of the coordinates themselves).
//
// The search runs in two passes over the binders, each binder on its own: the
// first counts each binder's contacts, the second writes them, sorted by
// target, into their final place. The result is therefore created once at its
// final size, and each binder's output depends on nothing but its own inputs,
// whichever thread handles it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/outcome.hpp"
#include "common/stop.hpp"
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

// The number of a cell along one axis, from floor(v / cutoff) computed in
// float: whole-number floats numbered in order (0 for 0, 2^24 + 1 for the
// float after 2^24, and so on; negative values mirrored). An infinite quotient
// (a coordinate beyond FLT_MAX cutoffs) is numbered from the coordinate v
// itself, past every finite quotient: there the cutoff is far below the
// spacing of floats, so only equal coordinates can be in contact. NaN gives 0.
std::int32_t cell_number(float floored, float v) noexcept;

// ((k rem n) + n) rem n with a truncating rem, in 64 bits; n > 0.
std::int32_t wrap_cell(std::int64_t k, std::int32_t n) noexcept;

// Nearest integer, halfway cases away from zero (same as std::round).
float round_half_away(float x) noexcept;

// Minimum-image difference of d in a box of edge b.
inline float min_image(float d, float b) noexcept { return d - b * round_half_away(d / b); }

class CellGrid {
public:
    using Run = CellMap::Run;

    // cutoff > 0 and box edges (if any) positive and finite.
    CellGrid(const View2& points, float cutoff, const std::optional<Box>& box);
    CellGrid(std::span<const Point3> points, float cutoff, const std::optional<Box>& box);

    // The cell that holds p: the coordinates folded into the box (if any),
    // divided by the cutoff and floored, numbered, then wrapped on axes with
    // cells.
    CellKey key_of(const Point3& p) const noexcept;

    // Cells per axis of the box (0 without one); indices wrap only where > 0.
    std::int32_t cells_along(int axis) const noexcept { return cells_[axis]; }

    // Appends to `out` the indices of the grid points strictly closer than the
    // cutoff to q, each once, in no particular order.
    template <class Index>
    void query(const Point3& q, std::vector<Index>& out) const;

    // The member runs of the occupied cells among the 27 around q's cell, each
    // cell once (with one or two cells along a periodic axis the offsets -1, 0,
    // +1 reach the same cell more than once). Returns their number, at most 27.
    // Cells next to each other in memory may share a run, unless `by_cell`:
    // then each run is one cell, its members in ascending index order.
    int runs_near(const Point3& q, Run* runs, bool by_cell = false) const noexcept;

    // How many members of `runs` are strictly closer than the cutoff to q.
    std::uint64_t count(const Point3& q, const Run* runs, int n) const noexcept;

    // Writes to out the indices of the members of `runs` strictly closer than
    // the cutoff to q, at most `room` of them; returns how many it found.
    template <class Index>
    std::uint64_t collect(const Point3& q, const Run* runs, int n, Index* out,
                          std::uint64_t room) const noexcept;

    std::uint64_t size() const noexcept { return index_.size(); }

private:
    template <bool Periodic, class Sink>
    void scan(const Point3& q, const Run* runs, int n, Sink& sink) const noexcept;
    int neighbours(int axis, std::int32_t k, std::int32_t* out) const noexcept;
    std::int64_t dense_cell(std::int32_t x, std::int32_t y, std::int32_t z) const noexcept;

    float cutoff_;
    float cutoff2_;
    bool periodic_ = false;
    float box_[3] = {0, 0, 0};
    std::int32_t cells_[3] = {0, 0, 0};
    // Occupied cells either as a dense block (lo_ .. lo_ + extent_ along each
    // axis, x fastest, first_[c] .. first_[c + 1] the members of cell c) when
    // the block is small next to the point count, or in a hash map.
    bool dense_ = false;
    std::int32_t lo_[3] = {0, 0, 0};
    std::int64_t extent_[3] = {0, 0, 0};
    std::vector<std::uint32_t> first_;
    CellMap map_;
    // Members laid out cell after cell, each cell in index order.
    std::vector<float> x_, y_, z_;
    std::vector<std::uint32_t> index_;
};

// The squared distance between binder point q and target point t, using the
// minimum image when a box is given (the search's own test).
float squared_distance(const Point3& q, const Point3& t, const std::optional<Box>& box) noexcept;

// The search in its two passes. prepare() builds the grid of the targets;
// count() finds how many contacts each binder has; fill() writes them. Both
// passes spread the binders over the worker pool when the work is large, and
// ask `stop` every few milliseconds meanwhile (from the calling thread); when
// it says stop, the pass ends with a Stopped failure. The views must stay
// valid until the last pass has returned.
class ContactSearch {
public:
    static Outcome<ContactSearch> prepare(const View2& target, const View2& binder, float cutoff,
                                          const std::optional<Box>& box);

    // Pass 1: the number of contacts of all binders together.
    Outcome<std::uint64_t> count(const StopCheck& stop);

    // Pass 2, after count(). Writes contact k (binder-major, targets ascending)
    // to pairs[2k] (target) and pairs[2k + 1] (binder) when `pairs_out`, or to
    // out[k] (target only) otherwise, and its distance to distances[k] unless
    // that is null: the square root of the squared distance that passed.
    template <class Index>
    Outcome<bool> fill(Index* out, bool pairs_out, float* distances, const StopCheck& stop);

    // Binder j's contacts end at ends()[j] (an inclusive running sum).
    std::vector<std::uint64_t>& ends() noexcept { return ends_; }
    std::uint64_t binders() const noexcept { return binder_.rows; }
    std::uint64_t targets() const noexcept { return target_.rows; }

private:
    ContactSearch(const View2& target, const View2& binder, float cutoff,
                  const std::optional<Box>& box);
    Point3 target_at(std::uint64_t i) const noexcept;
    Point3 binder_at(std::uint64_t j) const noexcept;
    template <class Body>
    Outcome<bool> over_binders(Body& body, const StopCheck& stop);

    View2 target_, binder_;
    float cutoff_;
    std::optional<Box> box_;
    bool empty_ = false;  // no pair can match
    std::optional<CellGrid> grid_;
    std::vector<std::uint64_t> ends_;
};

// Every pair (i, j) with target i and binder j closer than the cutoff.
Outcome<ContactRuns> find_contacts(const View2& target, const View2& binder, float cutoff,
                                   const std::optional<Box>& box, const StopCheck& stop = {});

}  // namespace corvane::spatial
